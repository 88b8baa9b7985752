// Test support of libattest: certificates, CRLs and signatures made with the openssl command line
// at test time into a directory of the build tree shared by the test processes, the product trust
// data made from them, a recorder of fatal FIPS reports and a runner of shell commands.
#ifndef TESTS_LIB_LIBATTEST_ATTEST_FIXTURE_H
#define TESTS_LIB_LIBATTEST_ATTEST_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <openssl/x509.h>

namespace attest_test {

// The fixture directory (read only), made on first use.
const std::string &fixtures();
// A path inside it.
std::string fx(const std::string &relative);
// A path in this process's own scratch directory (removed at the end).
std::string scratch(const std::string &relative);

// Installs the fixture's nine anchors, the built-in CRLs and the self-check value as the
// product's built-in trust data.
void use_builtin_trust();

// Forgets the library's stores, verify time and failure text (as a new process would have them).
void reset_library_state();

// Puts every process-wide setting of the library back as a new process has it: the locations,
// the built-in trust, the FIPS state and handler, the crypto-mode and global hooks, the entropy
// device, the crypto library's random method (ours, as the library installs it when loaded),
// the verbosity and the stores, verify time and failure text.
void restore_defaults();

// Base of the library's fixtures. A test starts from the settings a new process has (a test
// before it that left one changed fails this one, by name) and ends with them put back, so that
// the tests hold when the whole binary runs in one process.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { restore_defaults(); }
};

// Fatal FIPS reports are recorded here instead of ending the process.
struct FipsReport {
    int code;
    std::string message;
};
void record_fips_errors();
std::vector<FipsReport> &fips_reports();
bool fips_reported(int code, const std::string &message);

// Runs a command with the shell and returns its standard output and error; *status gets its exit
// status.
std::string run(const std::string &command, int *status);
std::string quote(const std::string &s);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

X509 *read_cert(const std::string &path);

// A test-name suffix from an index and a description.
std::string name_of(size_t index, const std::string &description);

// What `openssl verify` says of a certificate: empty when it verified, else its error text.
std::string openssl_verify(const std::string &cert, const std::string &ca_path,
                           const std::string &untrusted, long attime, bool crl_check);

} // namespace attest_test

#endif
