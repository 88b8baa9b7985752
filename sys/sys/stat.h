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

// The newer status record (104 bytes): the mode and link count as full words.
struct nstat {
    be32 st_dev;
    be32 st_ino;
    be32 st_mode;
    be32 st_nlink;
    be32 st_uid;
    be32 st_gid;
    be32 st_rdev;
    stat_time st_atim;
    stat_time st_mtim;
    stat_time st_ctim;
    be32 st_pad;
    be64 st_size;
    be64 st_blocks;
    be32 st_blksize;
    be32 st_flags;
    be32 st_gen;
    stat_time st_birthtim;
    be32 st_qspare[3];
};
EDGE_RECORD(nstat, 104);
EDGE_OFFSET(nstat, st_atim, 28);
EDGE_OFFSET(nstat, st_size, 56);
EDGE_OFFSET(nstat, st_blksize, 72);
EDGE_OFFSET(nstat, st_birthtim, 84);

// The old status record (64 bytes): 16-bit ids and a 32-bit size.
struct ostat {
    be16 st_dev; // the low half of the id word
    be16 st_pad0;
    be32 st_ino;
    be16 st_mode;
    be16 st_nlink;
    be16 st_uid;
    be16 st_gid;
    be16 st_rdev;
    be16 st_pad1;
    be32 st_size; // -2 when the size does not fit
    stat_time st_atim; // seconds only
    stat_time st_mtim;
    stat_time st_ctim;
    be32 st_blksize;
    be32 st_blocks;
    be32 st_flags;
    be32 st_gen;
};
EDGE_RECORD(ostat, 64);
EDGE_OFFSET(ostat, st_ino, 4);
EDGE_OFFSET(ostat, st_size, 20);
EDGE_OFFSET(ostat, st_atim, 24);
EDGE_OFFSET(ostat, st_blksize, 48);
EDGE_OFFSET(ostat, st_gen, 60);

// The conversions of the status record to the other two layouts.
void cvtnstat(const stat *sb, nstat *nsb);
void cvtstat(const stat *sb, ostat *osb);

} // namespace torva
