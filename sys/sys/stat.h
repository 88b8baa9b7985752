// The status record of a file as user space reads it (the stat family): 96 bytes in the target's
// layout, filled by vn_stat.
#pragma once

#include <cstdint>

#include "sys/sys/edge.h"

namespace torva {

struct stat_time {
    be32 tv_sec;
    be32 tv_nsec;
};

struct stat {
    be32 st_dev;     // the file system's id word
    be32 st_ino;     // file number
    be16 st_mode;    // file-type bits and the mode bits
    be16 st_nlink;   // link count
    be32 st_uid;
    be32 st_gid;
    be32 st_rdev;    // device number of a device file
    stat_time st_atim;
    stat_time st_mtim;
    stat_time st_ctim;
    be64 st_size;    // bytes (signed)
    be64 st_blocks;  // bytes used / 512
    be32 st_blksize; // preferred I/O size
    be32 st_flags;
    be32 st_gen;     // generation number; 0 for an unprivileged caller
    be32 st_lspare;
    stat_time st_birthtim;
    be32 st_qspare[2];
};
EDGE_RECORD(stat, 96);
EDGE_OFFSET(stat, st_mode, 8);
EDGE_OFFSET(stat, st_atim, 24);
EDGE_OFFSET(stat, st_size, 48);
EDGE_OFFSET(stat, st_blksize, 64);
EDGE_OFFSET(stat, st_gen, 72);
EDGE_OFFSET(stat, st_birthtim, 80);

} // namespace torva
