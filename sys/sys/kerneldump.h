// Crash dumps: the installed dump device, the kernel dump header that frames a dump, and the
// machine layer's dump writers.
#pragma once

#include <cstdint>

#include "sys/sys/edge.h"

namespace torva {

// Writes one piece of a dump: from the kernel pointer `virtual`, or, when it is null, from the
// physical address; at byte `offset` of the device. A call with length 0 finishes the dump.
// Returns an error number.
using dumper_t = int (*)(void *priv, void *virtual_, uint64_t physical, uint64_t offset,
                         uint64_t length);

// A dump device. It is installed when its routine is non-null.
struct dumperinfo {
    dumper_t dumper;      // the dump routine
    void *priv;           // the driver's own state, passed back to the routine
    uint32_t blocksize;   // the device's block size
    uint64_t mediaoffset; // byte offset of the dump area on the device
    uint64_t mediasize;   // size of the dump area (all ones: unlimited)
};

// The installed dump device (one global descriptor).
extern dumperinfo dumper;
// Nonzero: a panic writes a dump.
extern int dodump;
// The thread id of the thread that started the last dump.
extern int32_t dumptid;

// Installs a copy of the descriptor (EBUSY while one is installed); null clears it (0).
int set_dumper(const dumperinfo *di);
dumperinfo *get_dumper();
// Nonzero when a dump routine is installed.
int pre_dump_checks();

// The 512-byte header at the front (and, for minidumps, at the end) of a dump.
struct kerneldumpheader {
    char magic[20];
    char architecture[12];
    be32 version;
    be32 architectureversion;
    be64 dumplength;
    be64 dumptime;
    be32 blocksize;
    char hostname[64];
    char versionstring[192];
    char panicstring[192];
    be32 parity;
};
EDGE_RECORD(kerneldumpheader, 512);
EDGE_OFFSET(kerneldumpheader, architecture, 20);
EDGE_OFFSET(kerneldumpheader, version, 32);
EDGE_OFFSET(kerneldumpheader, architectureversion, 36);
EDGE_OFFSET(kerneldumpheader, dumplength, 40);
EDGE_OFFSET(kerneldumpheader, dumptime, 48);
EDGE_OFFSET(kerneldumpheader, blocksize, 56);
EDGE_OFFSET(kerneldumpheader, hostname, 60);
EDGE_OFFSET(kerneldumpheader, versionstring, 124);
EDGE_OFFSET(kerneldumpheader, panicstring, 316);
EDGE_OFFSET(kerneldumpheader, parity, 508);

inline constexpr uint32_t KERNELDUMPVERSION = 1;

// Fills the header: the texts truncated and NUL-terminated, the rest zero, the parity word the
// exclusive-or of the 127 words before it.
void mkdumpheader(kerneldumpheader *kdh, uint32_t archver, uint64_t dumplen, uint32_t blksz,
                  const char *magic, int live);

// Writes a dump through the descriptor unless dumps are off ("Cannot dump. No dump device
// defined." when none is installed).
void doadump(dumperinfo *di, int live);

// The machine layer's writers: a full ELF core, or a minidump when minidumps are chosen.
void dumpsys(dumperinfo *di, int live);
void minidumpsys(dumperinfo *di, int live);

} // namespace torva
