// Identity plate images. The first input byte chooses whether the copies'
// CRCs are made right before decoding: random bytes almost never carry a
// valid CRC, and without the fix-up the fields of a valid copy would never
// be decoded.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "plate.h"

enum { IMAGE = 256, CRC_AT = 28, NAME_MAX_LEN = 16 };
static const int COPIES[] = {160, 192, 224};

static void fix_crc(unsigned char *c)
{
    uint32_t crc = crc32z(c, CRC_AT);
    for (int i = 0; i < 4; i++)
        c[CRC_AT + i] = (unsigned char)(crc >> (8 * i));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // Exactly 256 bytes on the heap, so a read past the image is caught.
    unsigned char *image = (unsigned char *)calloc(1, IMAGE);
    if (!image)
        abort();
    memcpy(image, data + 1, size - 1 < IMAGE ? size - 1 : IMAGE);
    if (data[0] & 1)
        for (int off : COPIES)
            fix_crc(image + off);
    PlateRecord rec;
    if (plate_decode(image, &rec)) {
        if (rec.copy_offset != 160 && rec.copy_offset != 192 && rec.copy_offset != 224)
            abort();
        if (strlen(rec.mac) != 17 || strlen(rec.suffix) != 4 || strlen(rec.name) > NAME_MAX_LEN)
            abort();
    }
    free(image);
    return 0;
}
