// Checks that an in-memory file-system tree holds together: every name is a valid name and
// unique in its directory, every node's link count is what the names give it, directories know
// their parents, link texts are non-empty, file sizes fit their buffers, and every node reached
// is on the mount's list. Returns the first fault found, or an empty string.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sys/fs/memfs/memfs.h"

namespace memfstest {

inline std::string check_tree(const torva::memfs_mount *mm)
{
    using torva::memfs_node;
    using torva::memfs_type;
    std::set<const memfs_node *> listed;
    size_t count = 0;
    for (const memfs_node *n = mm->mm_nodes; n != nullptr; n = n->mn_next) {
        listed.insert(n);
        count++;
        if (n->mn_next != nullptr && n->mn_next->mn_prev != n) {
            return "broken node list";
        }
    }
    if (count != mm->mm_nnodes) {
        return "node count differs from the list";
    }
    std::map<const memfs_node *, int> names; // names pointing at each node
    std::map<const memfs_node *, int> subdirs;
    std::vector<const memfs_node *> todo{mm->mm_root};
    std::set<const memfs_node *> seen{mm->mm_root};
    while (!todo.empty()) {
        const memfs_node *d = todo.back();
        todo.pop_back();
        if (listed.count(d) == 0) {
            return "a reachable node is not on the list";
        }
        if (d->mn_type != memfs_type::dir) {
            continue;
        }
        std::set<std::string> here;
        int64_t entries = 0;
        for (const torva::memfs_dirent *de = d->mn_dir; de != nullptr; de = de->md_next) {
            entries++;
            std::string name(de->md_name, de->md_namelen);
            if (name.empty() || name == "." || name == ".." || name.size() > torva::MEMFS_NAME_MAX ||
                name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
                de->md_name[de->md_namelen] != '\0') {
                return "bad name '" + name + "'";
            }
            if (!here.insert(name).second) {
                return "name twice in a directory: " + name;
            }
            const memfs_node *n = de->md_node;
            names[n]++;
            if (n->mn_type == memfs_type::dir) {
                subdirs[d]++;
                if (n->mn_parent != d) {
                    return "directory " + name + " does not know its parent";
                }
                if (names[n] > 1) {
                    return "directory with two names: " + name;
                }
            }
            if (seen.insert(n).second) {
                todo.push_back(n);
            }
        }
        if (entries != d->mn_size) {
            return "directory size differs from its entries";
        }
    }
    for (const memfs_node *n : seen) {
        int want = n->mn_type == memfs_type::dir ? 2 + subdirs[n] : names[n];
        if (n == mm->mm_root) {
            want = 2 + subdirs[n];
        }
        if (n->mn_nlink != want) {
            return "link count " + std::to_string(n->mn_nlink) + ", names give " +
                   std::to_string(want);
        }
        if (n->mn_type == memfs_type::lnk &&
            (n->mn_size <= 0 || n->mn_size > static_cast<int64_t>(torva::MEMFS_LINK_MAX) ||
             n->mn_data == nullptr || n->mn_data[n->mn_size] != 0)) {
            return "bad link text";
        }
        if (n->mn_type == memfs_type::reg &&
            (n->mn_size < 0 || static_cast<size_t>(n->mn_size) > n->mn_alloc)) {
            return "file size beyond its buffer";
        }
    }
    if (seen.size() != count) {
        return "nodes on the list that no name reaches";
    }
    return {};
}

} // namespace memfstest
