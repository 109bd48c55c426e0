/* A stand-in for an i2c-dev bus with a 256-byte EEPROM at address 0x57,
 * as a one-file FUSE filesystem, so the plate reader's real system calls
 * (open, I2C_SLAVE_FORCE, write, read) run against it in tests.
 *
 *   fake_i2c [--chunk N] [--short N] [--refuse] IMAGE MOUNTPOINT [fuse options]
 *
 * The file MOUNTPOINT/dev behaves like the bus device:
 * - ioctl 0x0706 (I2C_SLAVE_FORCE) with the plain value 0x57 selects the
 *   EEPROM; any other address fails with EIO, any other request ENOTTY.
 * - Before an address is selected, reads and writes fail with EIO.
 * - A one-byte write sets the EEPROM's word address; longer writes fail
 *   (the plate is never written).
 * - Reads go on from the word address and wrap at 256, like a real 24C02.
 *   The address starts where an earlier access would have left it, not
 *   at 0, so a reader that skips the address write reads the wrong bytes.
 *
 * Options: --chunk N hands out at most N bytes per read; --short N ends
 * reads (0 bytes) once N bytes were read since the last address write;
 * --refuse fails every address request, yet lets reads and writes work
 * as if the EEPROM answered, so only a reader that heeds the failure
 * comes away empty.
 */
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#define ROM_SIZE 256
#define ROM_ADDR 0x57
#define REQ_SLAVE_FORCE 0x0706
#define LEFTOVER_POS 0x80 /* where the word address sits after power-up here */
#define DEV_PATH "/dev"

struct handle {
    unsigned pos;      /* next word address read */
    unsigned served;   /* bytes read since the last address write */
    int addressed;     /* 1 once the slave address was selected */
};

static unsigned char g_rom[ROM_SIZE];
static unsigned g_chunk;     /* 0: no limit per read */
static long g_short = -1;    /* -1: reads never end early */
static int g_refuse;

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, DEV_PATH) == 0) {
        st->st_mode = S_IFREG | 0666;
        st->st_nlink = 1;
        st->st_size = ROM_SIZE;
        return 0;
    }
    return -ENOENT;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
    (void)off;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, DEV_PATH + 1, NULL, 0, 0);
    return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi)
{
    if (strcmp(path, DEV_PATH) != 0)
        return -ENOENT;
    struct handle *h = calloc(1, sizeof *h);
    if (!h)
        return -ENOMEM;
    h->pos = LEFTOVER_POS;
    fi->fh = (uint64_t)(uintptr_t)h;
    /* Every read reaches us as the reader asked for it, so short reads
     * and pieces arrive unchanged; the kernel's file offset is ignored. */
    fi->direct_io = 1;
    fi->nonseekable = 1;
    return 0;
}

static int fs_release(const char *path, struct fuse_file_info *fi)
{
    (void)path;
    free((void *)(uintptr_t)fi->fh);
    return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    (void)path;
    (void)off;
    struct handle *h = (struct handle *)(uintptr_t)fi->fh;
    if (!h->addressed)
        return -EIO;
    size_t n = size;
    if (g_chunk && n > g_chunk)
        n = g_chunk;
    if (g_short >= 0) {
        size_t left = h->served >= (unsigned long)g_short ? 0 : (size_t)g_short - h->served;
        if (n > left)
            n = left;
    }
    for (size_t i = 0; i < n; i++) {
        buf[i] = (char)g_rom[h->pos];
        h->pos = (h->pos + 1) % ROM_SIZE;
    }
    h->served += (unsigned)n;
    return (int)n;
}

static int fs_write(const char *path, const char *buf, size_t size, off_t off,
                    struct fuse_file_info *fi)
{
    (void)path;
    (void)off;
    struct handle *h = (struct handle *)(uintptr_t)fi->fh;
    if (!h->addressed || size != 1)
        return -EIO;
    h->pos = (unsigned char)buf[0];
    h->served = 0;
    return 1;
}

static int fs_ioctl(const char *path, unsigned int cmd, void *arg, struct fuse_file_info *fi,
                    unsigned int flags, void *data)
{
    (void)path;
    (void)flags;
    (void)data;
    struct handle *h = (struct handle *)(uintptr_t)fi->fh;
    if (cmd != REQ_SLAVE_FORCE)
        return -ENOTTY;
    if (g_refuse) {
        h->addressed = 1;
        return -EIO;
    }
    if ((uintptr_t)arg != ROM_ADDR)
        return -EIO;
    h->addressed = 1;
    return 0;
}

static const struct fuse_operations ops = {
    .getattr = fs_getattr,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .release = fs_release,
    .readdir = fs_readdir,
    .ioctl = fs_ioctl,
};

static int load_image(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return -1;
    }
    /* An image shorter than the EEPROM leaves the rest erased. */
    memset(g_rom, 0xFF, sizeof g_rom);
    size_t n = fread(g_rom, 1, sizeof g_rom, f);
    (void)n;
    fclose(f);
    return 0;
}

static int usage(void)
{
    fprintf(stderr, "usage: fake_i2c [--chunk N] [--short N] [--refuse] IMAGE MOUNTPOINT "
                    "[fuse options]\n");
    return 2;
}

int main(int argc, char **argv)
{
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (strcmp(argv[i], "--refuse") == 0) {
            g_refuse = 1;
        } else if (strcmp(argv[i], "--chunk") == 0 && i + 1 < argc) {
            g_chunk = (unsigned)strtoul(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--short") == 0 && i + 1 < argc) {
            g_short = strtol(argv[++i], NULL, 10);
        } else {
            return usage();
        }
    }
    if (argc - i < 2)
        return usage();
    if (load_image(argv[i]) != 0)
        return 1;
    /* FUSE gets our name, then the mount point and its own options. */
    argv[i] = argv[0];
    return fuse_main(argc - i, argv + i, &ops, NULL);
}
