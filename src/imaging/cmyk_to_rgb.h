// CMYK samples, as libjpeg gives CMYK and YCCK JPEGs, to RGB.
#pragma once

#include <cstdint>

// Converts `width` CMYK pixels (4 bytes each) to RGB (3 bytes each).
// `inverted`: the inks are stored inverted, 255 meaning no ink (files with
// an Adobe marker, practically all of them); else plain inks.
void cmyk_to_rgb(const uint8_t* cmyk, uint8_t* rgb, uint32_t width, bool inverted);
