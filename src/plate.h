// Identity plate (I2C EEPROM) and the unit identity built from it.
// Returns: yes/no as 1/0.
#pragma once
#include <cstddef>
#include <cstdint>

struct PlateRecord {
    char mac[18];
    char name[17];
    char suffix[5];
    int32_t copy_offset;
};

extern char IFACE[32];
extern char UNIT_MAC[32];
extern char UNIT_NAME[64];
extern char IDENTITY_SOURCE[192];

int plate_decode(const unsigned char image[256], PlateRecord *out); // 1 and out filled from the first valid copy
int read_plate(PlateRecord *out);                  // 1 when the plate device holds a valid copy
uint32_t crc32z(const void *data, size_t len);     // CRC-32/ISO-HDLC; 0 for len 0
void identity_init(const char *role);              // fill the identity globals, plate first
