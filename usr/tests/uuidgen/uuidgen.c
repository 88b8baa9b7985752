/*
 * uuidgen from user mode: a batch of UUIDs, checked rather than printed (their values change
 * from run to run), and the batches the call refuses.
 *
 *   uuidgen COUNT      asks for COUNT UUIDs at once (1 to 2048; 4 when not given)
 */
#include <errno.h>
#include <string.h>
#include <sys/uuid.h>

#include "../common/report.h"

#define BAD_POINTER ((void *)16)

static struct uuid batch[UUIDGEN_MAX];

static unsigned long long timestamp(const struct uuid *u)
{
    return ((unsigned long long)(u->time_hi_and_version & 0x0fff) << 48) |
           ((unsigned long long)u->time_mid << 32) | u->time_low;
}

int main(int argc, char **argv)
{
    int count = 0;

    for (const char *s = argc > 1 ? argv[1] : "4"; *s >= '0' && *s <= '9'; ++s)
        count = count * 10 + (*s - '0');
    if (count < 1 || count > UUIDGEN_MAX)
        count = 4;

    memset(batch, 0, sizeof(batch));
    report_call("uuidgen", uuidgen(batch, count));
    int version = 1, variant = 1, consecutive = 1, one_node = 1, one_clock = 1;
    for (int i = 0; i < count; ++i) {
        version &= (batch[i].time_hi_and_version >> 12) == 1;
        variant &= (batch[i].clock_seq_hi_and_reserved & 0xc0) == 0x80;
        if (i) {
            consecutive &= timestamp(&batch[i]) == timestamp(&batch[i - 1]) + 1;
            one_node &= memcmp(batch[i].node, batch[0].node, 6) == 0;
            one_clock &= batch[i].clock_seq_low == batch[0].clock_seq_low &&
                         batch[i].clock_seq_hi_and_reserved == batch[0].clock_seq_hi_and_reserved;
        }
    }
    report("version 1: %s\n", yes(version));
    report("DCE variant: %s\n", yes(variant));
    report("times consecutive: %s\n", yes(consecutive));
    report("one node: %s\n", yes(one_node));
    report("one clock sequence: %s\n", yes(one_clock));

    struct uuid later;
    report_call("uuidgen again", uuidgen(&later, 1));
    /* The next call's time may not have passed the batch's last one yet: then a new clock
     * sequence keeps it apart. */
    int same_sequence = later.clock_seq_low == batch[0].clock_seq_low &&
                        later.clock_seq_hi_and_reserved == batch[0].clock_seq_hi_and_reserved;
    report("apart from the batch: %s\n",
           yes(timestamp(&later) > timestamp(&batch[count - 1]) || !same_sequence));

    report_call("uuidgen none", uuidgen(batch, 0));
    report_call("uuidgen too many", uuidgen(batch, UUIDGEN_MAX + 1));
    report_call("uuidgen bad pointer", uuidgen(BAD_POINTER, 1));
    return 0;
}
