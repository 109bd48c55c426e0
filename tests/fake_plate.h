// Identity plates for tests: images built record by record, and the
// fake_i2c stand-in that serves one as an i2c-dev look-alike file.
#pragma once
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "testutil.h"

enum { PLATE_BYTES = 256, PLATE_REC = 32, PLATE_CRC_AT = 28 };

typedef uint32_t (*plate_crc_fn)(const void *data, size_t len);

struct PlateCopy {
    unsigned char version;
    unsigned char name_len;
    unsigned char mac[6];
    const char *name;          // up to 16 bytes copied into the name field
};

// Stores the CRC of the record's first 28 bytes after them, low byte first.
inline void plate_seal(unsigned char *img, int off, plate_crc_fn crc)
{
    uint32_t c = crc(img + off, PLATE_CRC_AT);
    for (int i = 0; i < 4; i++)
        img[off + PLATE_CRC_AT + i] = (unsigned char)(c >> (8 * i));
}

// One sealed identity record at off ("TQ" magic first).
inline void plate_put(unsigned char *img, int off, const PlateCopy &p, plate_crc_fn crc)
{
    unsigned char *r = img + off;
    memset(r, 0, PLATE_REC);
    r[0] = 0x54;
    r[1] = 0x51;
    r[2] = p.version;
    r[3] = p.name_len;
    memcpy(r + 4, p.mac, 6);
    size_t n = strlen(p.name);
    memcpy(r + 10, p.name, n > 16 ? 16 : n);
    plate_seal(img, off, crc);
}

struct FakeI2c {
    pid_t pid;
    std::string dir;           // private folder holding image and mount point
    std::string mnt;
    std::string dev;           // the device file to hand to the reader
};

// The mounts of this process stop being shared with the machine, so a
// test that dies leaves no FUSE mount behind. Once per process.
inline int fake_i2c_private_mounts(void)
{
    static int done = 0;
    if (done)
        return 0;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return -1;
    done = 1;
    return 0;
}

// Mounts the image with the given fake_i2c options (e.g. "--chunk", "7")
// and waits until the device file is there. 0, or -1 with nothing left over.
inline int fake_i2c_start(FakeI2c *f, const unsigned char *img, const std::vector<std::string> &opts)
{
#ifdef FAKE_I2C_BIN
    f->pid = -1;
    char t[] = "/tmp/brindlet-plate-XXXXXX";
    if (!mkdtemp(t))
        return -1;
    f->dir = t;
    f->mnt = f->dir + "/mnt";
    f->dev = f->mnt + "/dev";
    std::string image = f->dir + "/image";
    FILE *fp = fopen(image.c_str(), "wb");
    if (fp) {
        fwrite(img, 1, PLATE_BYTES, fp);
        fclose(fp);
    }
    mkdir(f->mnt.c_str(), 0755);
    std::vector<std::string> args = {FAKE_I2C_BIN};
    args.insert(args.end(), opts.begin(), opts.end());
    for (const char *a : {image.c_str(), f->mnt.c_str(), "-f", "-s"})
        args.push_back(a);
    std::vector<char *> av;
    for (std::string &a : args)
        av.push_back(&a[0]);
    av.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The stand-in must not outlive a test that crashed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        execv(av[0], av.data());
        _exit(127);
    }
    f->pid = pid;
    long end = now_ms() + 10000;
    struct stat st;
    while (pid > 0 && now_ms() < end) {
        if (stat(f->dev.c_str(), &st) == 0)
            return 0;
        int ws;
        if (waitpid(pid, &ws, WNOHANG) == pid) {
            f->pid = -1;
            break;
        }
        usleep(10000);
    }
    if (f->pid > 0) {
        kill(f->pid, SIGKILL);
        waitpid(f->pid, nullptr, 0);
        f->pid = -1;
    }
    umount2(f->mnt.c_str(), MNT_DETACH);
    unlink(image.c_str());
    rmdir(f->mnt.c_str());
    rmdir(f->dir.c_str());
    return -1;
#else
    (void)f;
    (void)img;
    (void)opts;
    return -1;
#endif
}

// Unmounts (the stand-in then ends by itself), reaps it, removes the folder.
inline void fake_i2c_stop(FakeI2c *f)
{
    if (f->pid <= 0)
        return;
    if (umount2(f->mnt.c_str(), 0) != 0)
        umount2(f->mnt.c_str(), MNT_DETACH);
    long end = now_ms() + 5000;
    int ws;
    while (waitpid(f->pid, &ws, WNOHANG) == 0) {
        if (now_ms() >= end) {
            kill(f->pid, SIGKILL);
            waitpid(f->pid, &ws, 0);
            break;
        }
        usleep(10000);
    }
    f->pid = -1;
    unlink((f->dir + "/image").c_str());
    rmdir(f->mnt.c_str());
    rmdir(f->dir.c_str());
}
