#!/usr/bin/env python3
"""Generates the IDL record codecs from the record description files (idl/records/*.idl).

The language is described in idl/README.md. For every description file NAME.idl this writes
NAME.cc (the tables that the codec engine walks, and the six named functions of every record)
into the output folder; one header, idl_records.h, declares every record of every file given on
the command line (structures, presence-mask structures, size constants, functions).

    idlgen.py --out DIR [--header NAME] FILE.idl...
"""
import argparse
import os
import re
import sys

INT_WIDTH = {"u8": 1, "u16": 2, "u32": 4, "u64": 8}
FLEX_WIDTH = {"flex16": 2, "flex32": 4, "flex64": 8}
CTYPE = {1: "uint8_t", 2: "uint16_t", 4: "uint32_t", 8: "uint64_t"}
NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class IdlError(Exception):
    pass


class Field:
    def __init__(self, where, type_no, name, kind, **kw):
        self.where = where
        self.type_no = type_no  # None for a declared pad
        self.name = name
        self.kind = kind
        self.width = kw.get("width", 0)
        self.n = kw.get("n", 0)
        self.sub = kw.get("sub")  # name of the nested / member record
        self.by_ptr = kw.get("by_ptr", False)
        self.nbits = kw.get("nbits", 0)
        self.shift = 0
        self.storage = None  # bit fields: name of the storage word


class Arm:
    def __init__(self, where, disc, rec, by_ptr, pending):
        self.where = where
        self.disc = disc
        self.rec = rec
        self.by_ptr = by_ptr
        self.pending = pending


class Record:
    def __init__(self, where, name, is_union):
        self.where = where
        self.name = name
        self.is_union = is_union
        self.fields = []
        self.arms = []
        self.big = False
        self.tlv_only = False
        self.disc = "disc"
        self.data = "data"
        self.markers = (0, 0)
        self.group = None


def parse_int(text, where):
    try:
        return int(text, 0)
    except ValueError:
        raise IdlError(f"{where}: not a number: {text}")


def parse_file(path):
    records = []
    cur = None
    group = os.path.splitext(os.path.basename(path))[0]
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            where = f"{path}:{lineno}"
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            words = line.split()
            if not raw[0].isspace():
                cur = parse_header(words, where)
                cur.group = group
                records.append(cur)
                continue
            if cur is None:
                raise IdlError(f"{where}: member outside a record")
            if cur.is_union:
                cur.arms.append(parse_arm(words, where))
            else:
                cur.fields.append(parse_field(words, where))
    return group, records


def parse_header(words, where):
    if words[0] not in ("record", "union") or len(words) < 2 or not NAME.match(words[1]):
        raise IdlError(f"{where}: expected 'record NAME' or 'union NAME'")
    rec = Record(where, words[1], words[0] == "union")
    for opt in words[2:]:
        key, _, val = opt.partition("=")
        if opt == "big_endian":
            rec.big = True
        elif opt == "tlv_only":
            rec.tlv_only = True
        elif key == "disc" and rec.is_union and NAME.match(val):
            rec.disc = val
        elif key == "data" and rec.is_union and NAME.match(val):
            rec.data = val
        elif key == "markers" and rec.is_union:
            a, _, b = val.partition(",")
            rec.markers = (parse_int(a, where), parse_int(b, where))
        else:
            raise IdlError(f"{where}: unknown record option {opt}")
    return rec


def parse_arm(words, where):
    disc = parse_int(words[0], where)
    if len(words) < 2 or not NAME.match(words[1]):
        raise IdlError(f"{where}: expected 'DISC RECORD [byptr] [pending]'")
    opts = set(words[2:])
    if opts - {"byptr", "pending"}:
        raise IdlError(f"{where}: unknown arm option")
    return Arm(where, disc, words[1], "byptr" in opts, "pending" in opts)


def parse_field(words, where):
    if len(words) < 3:
        raise IdlError(f"{where}: expected 'TYPE NAME KIND ...'")
    type_text, name, kind, args = words[0], words[1], words[2], words[3:]
    if not NAME.match(name):
        raise IdlError(f"{where}: bad field name {name}")
    type_no = None if type_text == "-" else parse_int(type_text, where)
    if kind == "pad":
        if type_no is not None or len(args) != 1 or args[0] not in INT_WIDTH:
            raise IdlError(f"{where}: a pad is '- NAME pad u8|u16|u32'")
        return Field(where, None, name, "pad", width=INT_WIDTH[args[0]])
    if type_no is None:
        raise IdlError(f"{where}: only a pad has no type number")
    if kind in INT_WIDTH and not args:
        return Field(where, type_no, name, "int", width=INT_WIDTH[kind])
    if kind in FLEX_WIDTH and not args:
        return Field(where, type_no, name, "flex", width=FLEX_WIDTH[kind])
    if kind == "opt_u8" and not args:
        return Field(where, type_no, name, "opt_u8", width=1)
    m = re.match(r"^bits(\d+)$", kind)
    if m and not args:
        nbits = int(m.group(1))
        if not 1 <= nbits <= 32:
            raise IdlError(f"{where}: a bit field has 1 to 32 bits")
        width = 1 if nbits <= 8 else 2 if nbits <= 16 else 4
        return Field(where, type_no, name, "bits", width=width, nbits=nbits)
    m = re.match(r"^bytes\[(\d+)\]$", kind)
    if m and not args:
        return Field(where, type_no, name, "fixed_bytes", n=int(m.group(1)))
    if kind == "string" and not args:
        return Field(where, type_no, name, "string")
    if kind == "array" and len(args) == 1 and args[0] in ("u16", "u32", "u64"):
        return Field(where, type_no, name, "int_array", width=INT_WIDTH[args[0]])
    if kind == "record" and len(args) == 1:
        m = re.match(r"^([A-Za-z_][A-Za-z0-9_]*)(?:\[(\d+)\])?$", args[0])
        if m:
            if m.group(2):
                return Field(where, type_no, name, "record_array", sub=m.group(1),
                             n=int(m.group(2)))
            return Field(where, type_no, name, "record", sub=m.group(1))
    if kind == "list" and 1 <= len(args) <= 2 and NAME.match(args[0]):
        if len(args) == 2 and args[1] != "byptr":
            raise IdlError(f"{where}: unknown list option {args[1]}")
        return Field(where, type_no, name, "list", sub=args[0], by_ptr=len(args) == 2)
    raise IdlError(f"{where}: unknown field kind: {' '.join(words[2:])}")


# ---------------------------------------------------------------------------------------------
# Checks and derived facts


def check(records):
    by_name = {}
    for r in records:
        if r.name in by_name:
            raise IdlError(f"{r.where}: record {r.name} declared twice")
        by_name[r.name] = r
    for r in records:
        if r.is_union:
            seen = set()
            for a in r.arms:
                if a.disc in seen:
                    raise IdlError(f"{a.where}: discriminator {a.disc} listed twice")
                seen.add(a.disc)
                if not a.pending and a.rec not in by_name:
                    raise IdlError(f"{a.where}: unknown record {a.rec} (mark it 'pending')")
            continue
        types = set()
        names = set()
        for f in r.fields:
            if f.name in names:
                raise IdlError(f"{f.where}: field {f.name} declared twice")
            names.add(f.name)
            if f.type_no is not None:
                if f.type_no in types:
                    raise IdlError(f"{f.where}: type number {f.type_no} used twice")
                types.add(f.type_no)
            if f.sub is not None and f.sub not in by_name:
                raise IdlError(f"{f.where}: unknown record {f.sub}")
    # Bit fields: consecutive ones share a 32-bit storage word, the first in the high bits.
    for r in records:
        used = 32
        storage = None
        count = 0
        for f in r.fields:
            if f.kind != "bits":
                storage = None
                continue
            if storage is None or used + f.nbits > 32:
                storage = f"bits{count}"
                count += 1
                used = 0
            used += f.nbits
            f.shift = 32 - used
            f.storage = storage
    return by_name


def order(records, by_name):
    """Records in an order where every record embedded by value comes first."""
    done, out, busy = set(), [], set()

    def visit(r):
        if r.name in done:
            return
        if r.name in busy:
            raise IdlError(f"{r.where}: record {r.name} embeds itself")
        busy.add(r.name)
        for dep in embedded(r, by_name):
            visit(by_name[dep])
        busy.discard(r.name)
        done.add(r.name)
        out.append(r)

    for r in records:
        visit(r)
    return out


def embedded(r, by_name):
    """Names of records held inside r's memory or mask by value."""
    deps = []
    if r.is_union:
        deps += inline_arm_records(r)
    else:
        for f in r.fields:
            if f.kind in ("record", "record_array"):
                deps.append(f.sub)
    return deps


def owns_memory(r, by_name, memo):
    if r.name in memo:
        return memo[r.name]
    memo[r.name] = False
    res = False
    if r.is_union:
        for a in r.arms:
            if a.pending:
                continue
            if a.by_ptr or owns_memory(by_name[a.rec], by_name, memo):
                res = True
    else:
        for f in r.fields:
            if f.kind in ("string", "int_array", "opt_u8", "list"):
                res = True
            elif f.kind in ("record", "record_array") and owns_memory(by_name[f.sub], by_name, memo):
                res = True
    memo[r.name] = res
    return res


def inline_arm_records(r):
    names = []
    for a in r.arms:
        if not a.pending and not a.by_ptr and a.rec not in names:
            names.append(a.rec)
    return names


def has_ptr_arm(r):
    return any(a.by_ptr and not a.pending for a in r.arms)


def all_ptr(r):
    return all(a.by_ptr for a in r.arms)


# ---------------------------------------------------------------------------------------------
# Sizes on the target (32-bit pointers, 8-byte alignment of 64-bit integers)


def target_layout(r, by_name, memo):
    """(size, alignment) of the in-memory record as the target lays it out."""
    if r.name in memo:
        return memo[r.name]
    pos, align = 0, 1

    def put(size, al):
        nonlocal pos, align
        pos = (pos + al - 1) // al * al + size
        align = max(align, al)

    if r.is_union:
        put(4, 4)
        if all_ptr(r):
            put(4, 4)
        else:
            size, al = 4, 4
            for name in inline_arm_records(r):
                s, a = target_layout(by_name[name], by_name, memo)
                size, al = max(size, s), max(al, a)
            size = (size + al - 1) // al * al
            put(size, al)
    else:
        storages = set()
        for f in r.fields:
            k = f.kind
            if k in ("int", "flex", "pad"):
                put(f.width, f.width)
            elif k == "bits":
                if f.storage not in storages:
                    storages.add(f.storage)
                    put(4, 4)
            elif k == "opt_u8":
                put(4, 4)
            elif k == "fixed_bytes":
                put(f.n, 1)
            elif k in ("string", "int_array", "list"):
                put(4, 4)
                put(4, 4)
            elif k == "record":
                s, a = target_layout(by_name[f.sub], by_name, memo)
                put(s, a)
            elif k == "record_array":
                s, a = target_layout(by_name[f.sub], by_name, memo)
                put(s * f.n, a)
    size = (pos + align - 1) // align * align
    memo[r.name] = (size, align)
    return memo[r.name]


def mask_words(r, by_name, memo):
    """Number of 32-bit words of the presence mask on the target."""
    if r.name in memo:
        return memo[r.name]
    if r.is_union:
        n = 1 if has_ptr_arm(r) or all_ptr(r) else 0
        for name in inline_arm_records(r):
            n = max(n, mask_words(by_name[name], by_name, memo))
        memo[r.name] = n
        return n
    words, bit = 0, 32  # bit 32: no word open
    for f in r.fields:
        if f.kind == "pad":
            continue
        if bit == 32 or bit == 0:
            words += 1
            bit = 32
        bit -= 1
        if f.kind == "record":
            words += mask_words(by_name[f.sub], by_name, memo)
            bit = 32
        elif f.kind == "record_array":
            words += f.n * mask_words(by_name[f.sub], by_name, memo)
            bit = 32
        elif f.kind == "list":
            words += 1
            bit = 32
    memo[r.name] = words
    return words


# ---------------------------------------------------------------------------------------------
# Output


def mask_members(r, by_name):
    """C++ members of the presence-mask structure and, per field, where its bit and parts lie.

    Returns (members, places); members are (c type, name, array suffix); places maps a field
    name to (word member, bit value, part member or None)."""
    members, places = [], {}
    word, bit, index = None, 32, 0
    for f in r.fields:
        if f.kind == "pad":
            continue
        if word is None or bit == 0:
            word = f"w{index}"
            members.append(("uint32_t", word, ""))
            index += 1
            bit = 32
        bit -= 1
        part = None
        if f.kind == "record":
            part = f"m_{f.name}"
            members.append((f"::torva::idl::{f.sub}_mask", part, ""))
            index += mask_words(by_name[f.sub], by_name, {})
            word = None
        elif f.kind == "record_array":
            part = f"m_{f.name}"
            members.append((f"::torva::idl::{f.sub}_mask", part, f"[{f.n}]"))
            index += f.n * mask_words(by_name[f.sub], by_name, {})
            word = None
        elif f.kind == "list":
            part = f"p_{f.name}"
            members.append((f"::torva::idl::{f.sub}_mask *", part, ""))
            index += 1
            word = None
        # the word holding this field's bit is the last plain word declared before its parts
        places[f.name] = (last_word(members, part), 1 << bit, part)
    return members, places


def last_word(members, part):
    names = [m[1] for m in members]
    stop = names.index(part) if part is not None else len(names)
    for name in reversed(names[:stop]):
        if name.startswith("w"):
            return name
    raise AssertionError


def cxx_struct(r, by_name):
    out = []
    if r.is_union:
        out.append(f"struct {r.name} {{")
        out.append(f"    uint32_t {r.disc};")
        if all_ptr(r):
            out.append(f"    void *{r.data};")
        else:
            out.append("    union {")
            for name in inline_arm_records(r):
                out.append(f"        ::torva::idl::{name} {name}_arm;")
            out.append("        void *ptr;")
            out.append(f"    }} {r.data};")
        out.append("};")
        out.append(f"union {r.name}_mask {{")
        for name in inline_arm_records(r):
            out.append(f"    ::torva::idl::{name}_mask {name}_arm;")
        out.append("    void *ptr;")
        out.append("};")
        return out
    out.append(f"struct {r.name} {{")
    storages = set()
    for f in r.fields:
        k = f.kind
        if k in ("int", "flex", "pad"):
            out.append(f"    {CTYPE[f.width]} {f.name};")
        elif k == "bits":
            if f.storage not in storages:
                storages.add(f.storage)
                out.append(f"    uint32_t {f.storage};")
        elif k == "opt_u8":
            out.append(f"    uint8_t *{f.name};")
        elif k == "fixed_bytes":
            out.append(f"    uint8_t {f.name}[{f.n}];")
        elif k == "string":
            out.append(f"    uint8_t *{f.name};")
            out.append(f"    uint32_t {f.name}_len;")
        elif k == "int_array":
            out.append(f"    {CTYPE[f.width]} *{f.name};")
            out.append(f"    uint32_t {f.name}_count;")
        elif k == "record":
            out.append(f"    ::torva::idl::{f.sub} {f.name};")
        elif k == "record_array":
            out.append(f"    ::torva::idl::{f.sub} {f.name}[{f.n}];")
        elif k == "list":
            star = "**" if f.by_ptr else "*"
            out.append(f"    ::torva::idl::{f.sub} {star}{f.name};")
            out.append(f"    uint32_t {f.name}_count;")
    out.append("};")
    members, _ = mask_members(r, by_name)
    out.append(f"struct {r.name}_mask {{")
    for ctype, name, suffix in members:
        out.append(f"    {ctype} {name}{suffix};")
    out.append("};")
    return out


KIND_ENUM = {
    "int": "integer", "flex": "flex", "bits": "bits", "opt_u8": "opt_u8",
    "fixed_bytes": "fixed_bytes", "string": "string", "int_array": "int_array",
    "record": "record", "record_array": "record_array", "list": "list", "pad": "pad",
}


def cxx_tables(r, by_name, owns):
    out = []
    n = r.name
    if r.is_union:
        out.append(f"constinit const idl_arm {n}_arms[] = {{")
        for a in r.arms:
            rec = "nullptr" if a.pending else f"&idl_desc_{a.rec}"
            out.append(f"    {{{a.disc:#x}u, {rec}, {str(a.by_ptr).lower()}}},")
        if not r.arms:
            out.append("    {0, nullptr, false},")
        out.append("};")
        out.append(f"}} // namespace\n\nconstinit const idl_record idl_desc_{n} = {{")
        out.append(f'    "{n}", sizeof({n}), sizeof({n}_mask), nullptr, 0,')
        out.append(f"    {str(r.big).lower()}, {str(owns).lower()}, true,")
        out.append(f"    offsetof({n}, {r.disc}), offsetof({n}, {r.data}),")
        out.append(f"    {n}_arms, {len(r.arms)}, {r.markers[0]:#x}u, {r.markers[1]:#x}u,")
        out.append("};")
        return out
    _, places = mask_members(r, by_name)
    out.append(f"constinit const idl_field {n}_fields[] = {{")
    for f in r.fields:
        kind = KIND_ENUM[f.kind]
        type_no = f.type_no if f.type_no is not None else 0
        mem = f.storage if f.kind == "bits" else f.name
        off = f"offsetof({n}, {mem})"
        if f.kind in ("string", "int_array"):
            cnt = f"offsetof({n}, {f.name}_{'len' if f.kind == 'string' else 'count'})"
        elif f.kind == "list":
            cnt = f"offsetof({n}, {f.name}_count)"
        else:
            cnt = "0"
        if f.kind == "pad":
            word, bit, part = "0", "0", "0"
        else:
            w, b, p = places[f.name]
            word, bit = f"offsetof({n}_mask, {w})", f"{b:#x}u"
            part = f"offsetof({n}_mask, {p})" if p else "0"
        sub = f"&idl_desc_{f.sub}" if f.sub else "nullptr"
        out.append(f"    {{{type_no}u, idl_kind::{kind}, {f.width}, {f.shift}, {f.nbits}, "
                   f"{str(f.by_ptr).lower()}, {off}, {cnt}, {f.n}u, {word}, {bit}, {part}, {sub}}},")
    if not r.fields:
        out.append("    {},")
    out.append("};")
    out.append(f"}} // namespace\n\nconstinit const idl_record idl_desc_{n} = {{")
    out.append(f'    "{n}", sizeof({n}), sizeof({n}_mask), {n}_fields, {len(r.fields)},')
    out.append(f"    {str(r.big).lower()}, {str(owns).lower()}, false, 0, 0, nullptr, 0, 0, 0,")
    out.append("};")
    return out


def cxx_functions(r):
    n = r.name
    out = [
        f"uint32_t tlv_encode_{n}_0(const {n} *rec, const {n}_mask *mask, uint8_t *buf, uint32_t len)",
        "{",
        f"    return idl_tlv_encode(idl_desc_{n}, rec, mask, buf, len);",
        "}",
        f"int32_t tlv_decode_{n}_0({n} *rec, {n}_mask *mask, const uint8_t *buf, uint32_t len,",
        "                        idl_alloc_fn alloc, void *arg)",
        "{",
        f"    return idl_tlv_decode(idl_desc_{n}, rec, mask, buf, len, alloc, arg);",
        "}",
        f"void tlv_release_{n}_0({n} *rec, {n}_mask *mask, idl_free_fn release, void *arg)",
        "{",
        f"    idl_tlv_release(idl_desc_{n}, rec, mask, release, arg);",
        "}",
    ]
    if not r.tlv_only:
        out += [
            f"uint32_t idr_encode_{n}_0(const {n} *rec, uint8_t *buf, uint32_t len)",
            "{",
            f"    return idl_idr_encode(idl_desc_{n}, rec, buf, len);",
            "}",
            f"int32_t idr_decode_{n}_0({n} *rec, const uint8_t *buf, uint32_t len, idl_alloc_fn alloc,",
            "                        void *arg)",
            "{",
            f"    return idl_idr_decode(idl_desc_{n}, rec, buf, len, alloc, arg);",
            "}",
            f"void idr_release_{n}_0({n} *rec, idl_free_fn release, void *arg)",
            "{",
            f"    idl_idr_release(idl_desc_{n}, rec, release, arg);",
            "}",
        ]
    return out


def cxx_declarations(r, by_name, target_memo, words_memo):
    n = r.name
    size, _ = target_layout(r, by_name, target_memo)
    out = [
        f"extern const idl_record idl_desc_{n};",
        f"uint32_t tlv_encode_{n}_0(const {n} *rec, const {n}_mask *mask, uint8_t *buf, uint32_t len);",
        f"int32_t tlv_decode_{n}_0({n} *rec, {n}_mask *mask, const uint8_t *buf, uint32_t len,",
        "                        idl_alloc_fn alloc, void *arg);",
        f"void tlv_release_{n}_0({n} *rec, {n}_mask *mask, idl_free_fn release, void *arg);",
        f"inline constexpr uint32_t tlv_rtti_sizeof_{n}_0 = sizeof({n});",
        f"inline constexpr uint32_t tlv_rtti_sizeof_map_{n}_0 = sizeof({n}_mask);",
    ]
    if not r.tlv_only:
        out += [
            f"uint32_t idr_encode_{n}_0(const {n} *rec, uint8_t *buf, uint32_t len);",
            f"int32_t idr_decode_{n}_0({n} *rec, const uint8_t *buf, uint32_t len, idl_alloc_fn alloc,",
            "                        void *arg);",
            f"void idr_release_{n}_0({n} *rec, idl_free_fn release, void *arg);",
            f"inline constexpr uint32_t idr_rtti_sizeof_{n}_0 = sizeof({n});",
        ]
    out += [
        f"// The record's in-memory size on the target (32-bit pointers), where a size reaches the wire.",
        f"inline constexpr uint32_t idl_target_sizeof_{n} = {size};",
        f"// The presence mask's length in 32-bit words on the target.",
        f"inline constexpr uint32_t idl_mask_words_{n} = {mask_words(r, by_name, words_memo)};",
        "#if defined(__mips__)",
        f"static_assert(sizeof({n}) == idl_target_sizeof_{n});",
        "#endif",
    ]
    return out


def generate(files, out_dir, header):
    groups = []
    all_records = []
    for path in files:
        group, records = parse_file(path)
        groups.append((group, records))
        all_records += records
    by_name = check(all_records)
    ordered = order(all_records, by_name)
    owns_memo, target_memo, words_memo = {}, {}, {}

    h = [
        "// Generated by tools/idlgen from idl/records/*.idl: do not edit.",
        "#pragma once",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "",
        '#include "idl/engine/idl_engine.h"',
        "",
        "namespace torva::idl {",
        "",
    ]
    for r in ordered:
        h.append(f"struct {r.name};")
        h.append(f"{'union' if r.is_union else 'struct'} {r.name}_mask;")
    h.append("")
    for r in ordered:
        h += cxx_struct(r, by_name)
        h.append("")
    for r in ordered:
        h += cxx_declarations(r, by_name, target_memo, words_memo)
        h.append("")
    h.append("} // namespace torva::idl")
    write(os.path.join(out_dir, header), "\n".join(h) + "\n")

    for group, records in groups:
        c = [
            "// Generated by tools/idlgen from idl/records/" + group + ".idl: do not edit.",
            f'#include "idl/{header}"',
            "",
            "namespace torva::idl {",
            "",
        ]
        for r in records:
            c.append("namespace {")
            c += cxx_tables(r, by_name, owns_memory(r, by_name, owns_memo))
            c.append("")
            c += cxx_functions(r)
            c.append("")
        c.append("} // namespace torva::idl")
        write(os.path.join(out_dir, group + ".cc"), "\n".join(c) + "\n")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--header", default="idl_records.h")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    try:
        generate(args.files, args.out, args.header)
    except IdlError as e:
        print(f"idlgen: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
