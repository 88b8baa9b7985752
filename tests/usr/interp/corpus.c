/*
 * Integer programs for the user-mode interpreter, run alike under qemu-mips and under the model:
 * delay slots, branch-likely, LL/SC, unaligned pairs, multiply and divide, bit-field and
 * byte-order instructions and trap instructions whose condition is false. Each case prints one
 * line; the program ends by printing a register dump of known values.
 */
#include <string.h>
#include <unistd.h>

typedef unsigned int u32;

static char line[128];
static size_t len;

static void put(const char *s)
{
    size_t n = strlen(s);
    memcpy(line + len, s, n);
    len += n;
}

static void hex(u32 v)
{
    char t[10];
    for (int i = 0; i < 8; i++)
        t[i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    t[8] = ' ';
    t[9] = 0;
    put(t);
}

static void end(void)
{
    line[len++] = '\n';
    write(1, line, len);
    len = 0;
}

static const u32 values[] = {0, 1, 2, 7, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffff9,
                             0x12345678, 0xdeadbeef, 1000003, 0x00010000};
#define NVALUES (sizeof(values) / sizeof(values[0]))

static void delay_slots(void)
{
    u32 a = 0, b = 0, c = 0, ra = 0;
    __asm__ volatile(".set push\n.set noreorder\n"
                     "beq $0, $0, 1f\n"
                     "addiu %0, %0, 1\n" /* delay slot: runs */
                     "addiu %0, %0, 100\n"
                     "1: bne $0, $0, 2f\n"
                     "addiu %0, %0, 2\n" /* runs, branch not taken */
                     "addiu %0, %0, 4\n"
                     "2: bal 3f\n"
                     "addiu %1, $0, 9\n"
                     "addiu %1, %1, 1000\n"
                     "3: move %3, $ra\n"
                     "la $t0, 4f\n"
                     "jr $t0\n"
                     "addiu %2, %2, 3\n"
                     "addiu %2, %2, 300\n"
                     "4:\n"
                     ".set pop\n"
                     : "+r"(a), "+r"(b), "+r"(c), "=r"(ra)
                     :
                     : "t0", "ra");
    put("delay ");
    hex(a);
    hex(b);
    hex(c);
    hex(ra != 0);
    end();
}

static void branch_likely(void)
{
    u32 a = 0, b = 0, c = 0, d = 0;
    __asm__ volatile(".set push\n.set noreorder\n"
                     "beql $0, $0, 1f\n"
                     "addiu %0, %0, 5\n" /* taken: runs */
                     "addiu %0, %0, 500\n"
                     "1: bnel $0, $0, 2f\n"
                     "addiu %1, %1, 7\n" /* not taken: nullified */
                     "addiu %1, %1, 70\n"
                     "2: li $t0, -1\n"
                     "bltzl $t0, 3f\n"
                     "addiu %2, %2, 11\n"
                     "addiu %2, %2, 110\n"
                     "3: bgtzl $t0, 4f\n"
                     "addiu %3, %3, 13\n"
                     "addiu %3, %3, 130\n"
                     "4:\n"
                     ".set pop\n"
                     : "+r"(a), "+r"(b), "+r"(c), "+r"(d)
                     :
                     : "t0");
    put("likely ");
    hex(a);
    hex(b);
    hex(c);
    hex(d);
    end();
}

static volatile u32 counter;

static void llsc(void)
{
    u32 ok = 0;
    for (int i = 0; i < 1000; i++) {
        u32 t;
        __asm__ volatile("1: ll %0, 0(%2)\n"
                         "addiu %0, %0, 3\n"
                         "sc %0, 0(%2)\n"
                         "beqz %0, 1b\n"
                         "nop\n"
                         "addu %1, %1, %0\n"
                         : "=&r"(t), "+r"(ok)
                         : "r"(&counter)
                         : "memory");
    }
    put("llsc ");
    hex(counter);
    hex(ok);
    end();
}

static void unaligned(void)
{
    static unsigned char buf[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                    0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
    put("ulw ");
    for (int off = 0; off < 4; off++) {
        u32 v = 0x5a5a5a5a, l = 0x5a5a5a5a, r = 0x5a5a5a5a;
        __asm__ volatile("ulw %0, 0(%1)" : "=&r"(v) : "r"(buf + 1 + off));
        __asm__ volatile("lwl %0, 0(%1)" : "+r"(l) : "r"(buf + 1 + off));
        __asm__ volatile("lwr %0, 0(%1)" : "+r"(r) : "r"(buf + 1 + off));
        hex(v);
        hex(l);
        hex(r);
    }
    end();
    put("usw ");
    for (int off = 0; off < 4; off++) {
        unsigned char out[12];
        memset(out, 0xee, sizeof(out));
        __asm__ volatile("usw %0, 0(%1)" : : "r"(0xa1b2c3d4), "r"(out + 2 + off) : "memory");
        __asm__ volatile("swl %0, 0(%1)" : : "r"(0x01020304), "r"(out + 7) : "memory");
        __asm__ volatile("swr %0, 0(%1)" : : "r"(0x05060708), "r"(out + off) : "memory");
        for (int i = 0; i < 12; i += 4)
            hex((u32)out[i] << 24 | (u32)out[i + 1] << 16 | (u32)out[i + 2] << 8 | out[i + 3]);
    }
    end();
}

static void arith(void)
{
    for (unsigned i = 0; i < NVALUES; i++) {
        for (unsigned j = 0; j < NVALUES; j++) {
            u32 a = values[i], b = values[j], lo, hi, ulo, uhi, q = 0, r = 0, uq = 0, ur = 0;
            __asm__ volatile("mult %4, %5\nmflo %0\nmfhi %1\nmultu %4, %5\nmflo %2\nmfhi %3"
                             : "=&r"(lo), "=&r"(hi), "=&r"(ulo), "=&r"(uhi)
                             : "r"(a), "r"(b)
                             : "hi", "lo");
            if (b != 0) {
                __asm__ volatile("div $0, %4, %5\nmflo %0\nmfhi %1\ndivu $0, %4, %5\nmflo %2\n"
                                 "mfhi %3"
                                 : "=&r"(q), "=&r"(r), "=&r"(uq), "=&r"(ur)
                                 : "r"(a), "r"(b)
                                 : "hi", "lo");
            }
            u32 mlo, mhi;
            __asm__ volatile("mtlo %2\nmthi %3\nmadd %2, %3\nmaddu %3, %2\nmsub %2, %2\n"
                             "msubu %3, %3\nmflo %0\nmfhi %1"
                             : "=&r"(mlo), "=&r"(mhi)
                             : "r"(a), "r"(b)
                             : "hi", "lo");
            u32 mul;
            __asm__ volatile("mul %0, %1, %2" : "=r"(mul) : "r"(a), "r"(b));
            put("mul ");
            hex(a);
            hex(b);
            hex(lo);
            hex(hi);
            hex(ulo);
            hex(uhi);
            hex(q);
            hex(r);
            hex(uq);
            hex(ur);
            hex(mlo ^ mhi ^ mul);
            end();
        }
        u32 a = values[i], clz, clo, ext, ins, wsbh, seb, seh, rot, rotv, sra, slt;
        __asm__ volatile("clz %0, %1" : "=r"(clz) : "r"(a));
        __asm__ volatile("clo %0, %1" : "=r"(clo) : "r"(a));
        __asm__ volatile("ext %0, %1, 5, 11" : "=r"(ext) : "r"(a));
        ins = 0x55555555;
        __asm__ volatile("ins %0, %1, 7, 13" : "+r"(ins) : "r"(a));
        __asm__ volatile("wsbh %0, %1" : "=r"(wsbh) : "r"(a));
        __asm__ volatile("seb %0, %1" : "=r"(seb) : "r"(a));
        __asm__ volatile("seh %0, %1" : "=r"(seh) : "r"(a));
        __asm__ volatile("rotr %0, %1, 9" : "=r"(rot) : "r"(a));
        __asm__ volatile("rotrv %0, %1, %2" : "=r"(rotv) : "r"(a), "r"(i * 5));
        __asm__ volatile("srav %0, %1, %2" : "=r"(sra) : "r"(a), "r"(i * 3));
        __asm__ volatile("slti %0, %1, -7" : "=r"(slt) : "r"(a));
        put("bits ");
        hex(clz);
        hex(clo);
        hex(ext);
        hex(ins);
        hex(wsbh);
        hex(seb);
        hex(seh);
        hex(rot);
        hex(rotv);
        hex(sra);
        hex(slt);
        end();
    }
}

static void traps_not_taken(void)
{
    u32 one = 1, two = 2, m = 0xffffffff;
    __asm__ volatile("teq %0, %1\ntne %0, %0\ntge %0, %1\ntgeu %0, %1\ntlt %1, %0\n"
                     "tltu %1, %0\ntlt %0, %2\ntltu %2, %2\n"
                     "teqi %0, 2\ntnei %0, 1\ntgei %2, 0\ntgeiu %0, 3\ntlti %0, 1\n"
                     "tltiu %0, 1\n"
                     :
                     : "r"(one), "r"(two), "r"(m));
    put("traps none");
    end();
}

static void registers(void)
{
    u32 dump[12];
    __asm__ volatile(".set push\n.set noreorder\n"
                     "li $t0, 0x13572468\n"
                     "li $t1, -12345\n"
                     "addu $t2, $t0, $t1\n"
                     "subu $t3, $t1, $t0\n"
                     "nor $t4, $t0, $t1\n"
                     "xori $t5, $t0, 0xbeef\n"
                     "sltu $t6, $t0, $t1\n"
                     "sllv $t7, $t0, $t1\n"
                     "mult $t0, $t1\n"
                     "movz $t8, $t0, $0\n"
                     "movn $t9, $t1, $0\n"
                     "sw $t0, 0(%0)\nsw $t1, 4(%0)\nsw $t2, 8(%0)\nsw $t3, 12(%0)\n"
                     "sw $t4, 16(%0)\nsw $t5, 20(%0)\nsw $t6, 24(%0)\nsw $t7, 28(%0)\n"
                     "mflo $t7\nsw $t7, 32(%0)\nmfhi $t7\nsw $t7, 36(%0)\n"
                     "sw $t8, 40(%0)\nsb $t1, 44(%0)\nsh $t0, 46(%0)\n"
                     ".set pop\n"
                     :
                     : "r"(dump)
                     : "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "hi", "lo",
                       "memory");
    put("regs ");
    for (int i = 0; i < 11; i++)
        hex(dump[i]);
    end();
}

int main(void)
{
    delay_slots();
    branch_likely();
    llsc();
    unaligned();
    arith();
    traps_not_taken();
    registers();
    return 7;
}
