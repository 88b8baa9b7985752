# The two commands a newcomer needs: `make run` and `make test`. Everything else is CMake.
JOBS ?= $(shell nproc)

.PHONY: all bootstrap release testbuild run test bench clean

all: release

bootstrap:
	@./tools/bootstrap.sh

release: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

testbuild: bootstrap
	@cmake --preset test >/dev/null
	@cmake --build --preset test -j $(JOBS)

# Boot the kernel on the machine model.
run: release
	@./build/release/kernel --root-image build/release/root.tar

# Build both configurations, then run every test in the sanitizer build.
test: release testbuild
	@ctest --preset test -j $(JOBS)

bench: release
	@for b in build/release/bench/bench_*; do if [ -x "$$b" ]; then "$$b" || exit 1; fi; done

clean:
	rm -rf build
