/*
 * Settles which unit this is and fills the global identity strings in identity_init. read_plate
 * reads a 256-byte EEPROM image, and plate_decode takes the first of three record copies that
 * copy_valid accepts; the MAC address and name then come from it. Without a valid copy the
 * environment, then the host itself, supplies them. IDENTITY_SOURCE records which way it went.
 */
#include "plate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "sysinfo.h"
#include "text.h"
#include "util.h"

static const char DEFAULT_PLATE_DEV[] = "/dev/i2c-3";
static const unsigned long I2C_SLAVE_FORCE_REQ = 0x0706;
static const long PLATE_ADDR = 0x57;
static const useconds_t PLATE_SETTLE_US = 10000;
static const size_t PLATE_SIZE = 256;
// Each copy is 32 bytes, the four checksum bytes from REC_CRC on included, so the last one, at
// 224, ends exactly at byte 256.
static const int offs[3] = {160, 192, 224};
static const char FALLBACK_SOURCE[] = "FALLBACK \xe2\x80\x94 no valid identity plate";

enum { REC_VERSION = 2, REC_NAMELEN = 3, REC_MAC = 4, REC_NAME = 10, REC_CRC = 28, NAME_MAX_LEN = 16 };

char IFACE[32];
char UNIT_MAC[32];
char UNIT_NAME[64];
char IDENTITY_SOURCE[192];

static uint32_t crc_table[256];
static int crc_ready;

// Takes one byte per step through a table built on the first call; the text 123456789 gives
// 0xCBF43926.
uint32_t crc32z(const void *data, size_t len)
{
    if (!crc_ready) {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            crc_table[n] = c;
        }
        crc_ready = 1;
    }
    if (len == 0)
        return 0;
    const unsigned char *p = (const unsigned char *)data;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++)
        crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

static int copy_valid(const unsigned char *c)
{
    if (c[0] != 0x54 || c[1] != 0x51)
        return 0;
    if (c[REC_VERSION] != 1)
        return 0;
    // plate_decode copies this many bytes into name[17], so 16 is the most that leaves room for
    // the terminator.
    if (c[REC_NAMELEN] < 1 || c[REC_NAMELEN] > NAME_MAX_LEN)
        return 0;
    uint32_t stored = (uint32_t)c[REC_CRC] | (uint32_t)c[REC_CRC + 1] << 8 |
                      (uint32_t)c[REC_CRC + 2] << 16 | (uint32_t)c[REC_CRC + 3] << 24;
    return stored == crc32z(c, REC_CRC);
}

// MAC bytes ending in ab cd give a mac ending in ab:cd and the suffix ABCD. out is left untouched
// when no copy is valid.
int plate_decode(const unsigned char image[256], PlateRecord *out)
{
    for (int off : offs) {
        const unsigned char *c = image + off;
        if (!copy_valid(c))
            continue;
        const unsigned char *m = c + REC_MAC;
        snprintf(out->mac, sizeof out->mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3],
                 m[4], m[5]);
        memcpy(out->name, c + REC_NAME, c[REC_NAMELEN]);
        out->name[c[REC_NAMELEN]] = '\0';
        snprintf(out->suffix, sizeof out->suffix, "%02X%02X", m[4], m[5]);
        out->copy_offset = off;
        return 1;
    }
    return 0;
}

int read_plate(PlateRecord *out)
{
    const char *dev = getenv("BRINDLET_PLATE_DEV");
    if (!dev || !*dev)
        dev = DEFAULT_PLATE_DEV;
    int fd = open(dev, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 0;
    unsigned char image[PLATE_SIZE];
    // Declared before the first goto, as C++ does not allow a jump over an initialisation.
    size_t got = 0;
    const unsigned char zero = 0;
    int ok = 0;
    // FORCE: the EEPROM may already be claimed by a kernel driver.
    if (ioctl(fd, I2C_SLAVE_FORCE_REQ, PLATE_ADDR) < 0)
        goto done;
    // Writing the word address 0 rewinds the EEPROM's read pointer.
    if (write(fd, &zero, 1) != 1)
        goto done;
    usleep(PLATE_SETTLE_US);
    while (got < PLATE_SIZE) {
        ssize_t n = read(fd, image + got, PLATE_SIZE - got);
        if (n <= 0)
            goto done;
        got += (size_t)n;
    }
    ok = 1;
done:
    close(fd);
    // image is decoded only after all 256 bytes have arrived; short of that, part of it is unset.
    return ok && plate_decode(image, out);
}

static const char *env_set(const char *name)
{
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

void identity_init(const char *role)
{
    const char *iface = env_set("BRINDLET_IFACE");
    if (!iface)
        iface = strcmp(role, "router") == 0 ? "eth0" : "lbnet";
    // IFACE has to be set before the fallback below, which looks up the MAC by it.
    str_cut(IFACE, sizeof IFACE, iface);

    PlateRecord rec;
    if (read_plate(&rec)) {
        str_cut(UNIT_MAC, sizeof UNIT_MAC, rec.mac);
        snprintf(UNIT_NAME, sizeof UNIT_NAME, "%s%s", rec.name, rec.suffix);
        snprintf(IDENTITY_SOURCE, sizeof IDENTITY_SOURCE, "identity plate (copy @0x%02X)",
                 (unsigned)rec.copy_offset);
        return;
    }
    const char *name = env_set("BRINDLET_UNIT_NAME");
    // Declared outside the if block because name may point into it until str_cut_utf8 has read it.
    struct utsname u;
    if (!name) {
        if (uname(&u) == 0)
            name = u.nodename;
        else
            name = "?";
    }
    str_cut_utf8(UNIT_NAME, sizeof UNIT_NAME, name);
    const char *mac = env_set("BRINDLET_UNIT_MAC");
    if (mac)
        str_cut(UNIT_MAC, sizeof UNIT_MAC, mac);
    else
        iface_mac(IFACE, UNIT_MAC, sizeof UNIT_MAC);
    // A MAC from the plate is already lower case through %02x; one from the environment may not
    // be.
    lc(UNIT_MAC);
    str_cut(IDENTITY_SOURCE, sizeof IDENTITY_SOURCE, FALLBACK_SOURCE);
}
