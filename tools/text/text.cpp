/*
 * Converts text between UTF-8 and the book's one-byte character set, and judges whether bytes are
 * fit for either. UTF-8 input is taken apart into code points by Utf8Sequence, and ByteOfPoint
 * then looks for the byte of each. Where there is no byte, Utf8ToBook stops with a message, while
 * Utf8ToBookLatin writes a plainer spelling or counts a loss. The way back runs from BookToUtf8
 * through AppendBookToUtf8, one byte at a time. The tables are constant and nothing is kept
 * between calls, so the functions can be called in any order.
 */
#include "text/text.h"

#include <cstdio>

namespace abmtool {

// Indexed by byte minus 0x80, so position is meaning: entry 0 is byte 0x80 (U+20AC) and entry 31
// is byte 0x9F (U+0178). A 0 marks a byte with no character. PointOfByte reads the table forwards,
// ByteOfPoint and AsciiFormOf search it backwards, and kHighControls in AsciiFormOf must keep the
// same order.
const uint16_t kBookHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

namespace {

// Latin forms of the letters Windows-1252 lacks: each letter of Latin
// Extended-A/B and Latin Extended Additional by its base letter (with the
// first of its marks where Windows-1252 has the pair: "ầ" is "â"), a few
// without decomposition by hand ("Ł" "L", "đ" "d"); Cyrillic by the
// common English transliteration ("Ж" "Zh"), Greek by ELOT 743 ("Θ"
// "Th"); blanks, hyphens and primes of general punctuation as their ASCII
// forms.  Made from Unicode 14's decompositions; sorted by code point.
struct LatinForm {
  // Sixteen bits reach U+FFFF. LatinFormOf compares against a 32-bit value, so a higher code point
  // matches no entry rather than being cut down to a wrong one.
  uint16_t point;
  // Room for four bytes and the closing null; "Shch" fills it. A longer form needs a wider array.
  char text[5];
};
// LatinFormOf searches this by halves, so a new entry must go in at its place by code point or it,
// and others near it, may not be found. The forms are book bytes, not UTF-8: "\xE2" is already the
// single byte for "â". Letters the book does have, such as U+0160, are left out because
// Utf8ToBookLatin asks ByteOfPoint first.
constexpr LatinForm kLatinForms[] = {
    {0x0100, "A"},    {0x0101, "a"},    {0x0102, "A"},    {0x0103, "a"},    {0x0104, "A"},
    {0x0105, "a"},    {0x0106, "C"},    {0x0107, "c"},    {0x0108, "C"},    {0x0109, "c"},
    {0x010A, "C"},    {0x010B, "c"},    {0x010C, "C"},    {0x010D, "c"},    {0x010E, "D"},
    {0x010F, "d"},    {0x0110, "D"},    {0x0111, "d"},    {0x0112, "E"},    {0x0113, "e"},
    {0x0114, "E"},    {0x0115, "e"},    {0x0116, "E"},    {0x0117, "e"},    {0x0118, "E"},
    {0x0119, "e"},    {0x011A, "E"},    {0x011B, "e"},    {0x011C, "G"},    {0x011D, "g"},
    {0x011E, "G"},    {0x011F, "g"},    {0x0120, "G"},    {0x0121, "g"},    {0x0122, "G"},
    {0x0123, "g"},    {0x0124, "H"},    {0x0125, "h"},    {0x0126, "H"},    {0x0127, "h"},
    {0x0128, "I"},    {0x0129, "i"},    {0x012A, "I"},    {0x012B, "i"},    {0x012C, "I"},
    {0x012D, "i"},    {0x012E, "I"},    {0x012F, "i"},    {0x0130, "I"},    {0x0131, "i"},
    {0x0132, "IJ"},   {0x0133, "ij"},   {0x0134, "J"},    {0x0135, "j"},    {0x0136, "K"},
    {0x0137, "k"},    {0x0138, "k"},    {0x0139, "L"},    {0x013A, "l"},    {0x013B, "L"},
    {0x013C, "l"},    {0x013D, "L"},    {0x013E, "l"},    {0x013F, "L"},    {0x0140, "l"},
    {0x0141, "L"},    {0x0142, "l"},    {0x0143, "N"},    {0x0144, "n"},    {0x0145, "N"},
    {0x0146, "n"},    {0x0147, "N"},    {0x0148, "n"},    {0x0149, "'n"},   {0x014A, "N"},
    {0x014B, "n"},    {0x014C, "O"},    {0x014D, "o"},    {0x014E, "O"},    {0x014F, "o"},
    {0x0150, "O"},    {0x0151, "o"},    {0x0154, "R"},    {0x0155, "r"},    {0x0156, "R"},
    {0x0157, "r"},    {0x0158, "R"},    {0x0159, "r"},    {0x015A, "S"},    {0x015B, "s"},
    {0x015C, "S"},    {0x015D, "s"},    {0x015E, "S"},    {0x015F, "s"},    {0x0162, "T"},
    {0x0163, "t"},    {0x0164, "T"},    {0x0165, "t"},    {0x0166, "T"},    {0x0167, "t"},
    {0x0168, "U"},    {0x0169, "u"},    {0x016A, "U"},    {0x016B, "u"},    {0x016C, "U"},
    {0x016D, "u"},    {0x016E, "U"},    {0x016F, "u"},    {0x0170, "U"},    {0x0171, "u"},
    {0x0172, "U"},    {0x0173, "u"},    {0x0174, "W"},    {0x0175, "w"},    {0x0176, "Y"},
    {0x0177, "y"},    {0x0179, "Z"},    {0x017A, "z"},    {0x017B, "Z"},    {0x017C, "z"},
    {0x017F, "s"},    {0x0180, "b"},    {0x0181, "B"},    {0x0187, "C"},    {0x0188, "c"},
    {0x0189, "D"},    {0x018A, "D"},    {0x0191, "F"},    {0x0193, "G"},    {0x0197, "I"},
    {0x0198, "K"},    {0x0199, "k"},    {0x019A, "l"},    {0x019D, "N"},    {0x019E, "n"},
    {0x01A0, "O"},    {0x01A1, "o"},    {0x01A4, "P"},    {0x01A5, "p"},    {0x01AB, "t"},
    {0x01AC, "T"},    {0x01AD, "t"},    {0x01AE, "T"},    {0x01AF, "U"},    {0x01B0, "u"},
    {0x01B2, "V"},    {0x01B3, "Y"},    {0x01B4, "y"},    {0x01B5, "Z"},    {0x01B6, "z"},
    {0x01C4, "DZ"},   {0x01C5, "Dz"},   {0x01C6, "dz"},   {0x01C7, "LJ"},   {0x01C8, "Lj"},
    {0x01C9, "lj"},   {0x01CA, "NJ"},   {0x01CB, "Nj"},   {0x01CC, "nj"},   {0x01CD, "A"},
    {0x01CE, "a"},    {0x01CF, "I"},    {0x01D0, "i"},    {0x01D1, "O"},    {0x01D2, "o"},
    {0x01D3, "U"},    {0x01D4, "u"},    {0x01D5, "\xDC"}, {0x01D6, "\xFC"}, {0x01D7, "\xDC"},
    {0x01D8, "\xFC"}, {0x01D9, "\xDC"}, {0x01DA, "\xFC"}, {0x01DB, "\xDC"}, {0x01DC, "\xFC"},
    {0x01DE, "\xC4"}, {0x01DF, "\xE4"}, {0x01E0, "A"},    {0x01E1, "a"},    {0x01E2, "\xC6"},
    {0x01E3, "\xE6"}, {0x01E4, "G"},    {0x01E5, "g"},    {0x01E6, "G"},    {0x01E7, "g"},
    {0x01E8, "K"},    {0x01E9, "k"},    {0x01EA, "O"},    {0x01EB, "o"},    {0x01EC, "O"},
    {0x01ED, "o"},    {0x01F0, "j"},    {0x01F1, "DZ"},   {0x01F2, "Dz"},   {0x01F3, "dz"},
    {0x01F4, "G"},    {0x01F5, "g"},    {0x01F8, "N"},    {0x01F9, "n"},    {0x01FA, "\xC5"},
    {0x01FB, "\xE5"}, {0x01FC, "\xC6"}, {0x01FD, "\xE6"}, {0x01FE, "\xD8"}, {0x01FF, "\xF8"},
    {0x0200, "A"},    {0x0201, "a"},    {0x0202, "A"},    {0x0203, "a"},    {0x0204, "E"},
    {0x0205, "e"},    {0x0206, "E"},    {0x0207, "e"},    {0x0208, "I"},    {0x0209, "i"},
    {0x020A, "I"},    {0x020B, "i"},    {0x020C, "O"},    {0x020D, "o"},    {0x020E, "O"},
    {0x020F, "o"},    {0x0210, "R"},    {0x0211, "r"},    {0x0212, "R"},    {0x0213, "r"},
    {0x0214, "U"},    {0x0215, "u"},    {0x0216, "U"},    {0x0217, "u"},    {0x0218, "S"},
    {0x0219, "s"},    {0x021A, "T"},    {0x021B, "t"},    {0x021E, "H"},    {0x021F, "h"},
    {0x0221, "d"},    {0x0226, "A"},    {0x0227, "a"},    {0x0228, "E"},    {0x0229, "e"},
    {0x022A, "\xD6"}, {0x022B, "\xF6"}, {0x022C, "\xD5"}, {0x022D, "\xF5"}, {0x022E, "O"},
    {0x022F, "o"},    {0x0230, "O"},    {0x0231, "o"},    {0x0232, "Y"},    {0x0233, "y"},
    {0x0234, "l"},    {0x0235, "n"},    {0x0236, "t"},    {0x0237, "j"},    {0x023A, "A"},
    {0x023B, "C"},    {0x023C, "c"},    {0x023D, "L"},    {0x023E, "T"},    {0x0243, "B"},
    {0x0246, "E"},    {0x0247, "e"},    {0x0248, "J"},    {0x0249, "j"},    {0x024C, "R"},
    {0x024D, "r"},    {0x024E, "Y"},    {0x024F, "y"},    {0x02B9, "'"},    {0x02BA, "\x22"},
    {0x02BB, "'"},    {0x02BC, "'"},    {0x02BD, "'"},    {0x02C8, "'"},    {0x02CA, "'"},
    {0x02CB, "`"},    {0x0386, "A"},    {0x0388, "E"},    {0x0389, "I"},    {0x038A, "I"},
    {0x038C, "O"},    {0x038E, "Y"},    {0x038F, "O"},    {0x0390, "i"},    {0x0391, "A"},
    {0x0392, "V"},    {0x0393, "G"},    {0x0394, "D"},    {0x0395, "E"},    {0x0396, "Z"},
    {0x0397, "I"},    {0x0398, "Th"},   {0x0399, "I"},    {0x039A, "K"},    {0x039B, "L"},
    {0x039C, "M"},    {0x039D, "N"},    {0x039E, "X"},    {0x039F, "O"},    {0x03A0, "P"},
    {0x03A1, "R"},    {0x03A3, "S"},    {0x03A4, "T"},    {0x03A5, "Y"},    {0x03A6, "F"},
    {0x03A7, "Ch"},   {0x03A8, "Ps"},   {0x03A9, "O"},    {0x03AA, "I"},    {0x03AB, "Y"},
    {0x03AC, "a"},    {0x03AD, "e"},    {0x03AE, "i"},    {0x03AF, "i"},    {0x03B0, "y"},
    {0x03B1, "a"},    {0x03B2, "v"},    {0x03B3, "g"},    {0x03B4, "d"},    {0x03B5, "e"},
    {0x03B6, "z"},    {0x03B7, "i"},    {0x03B8, "th"},   {0x03B9, "i"},    {0x03BA, "k"},
    {0x03BB, "l"},    {0x03BC, "m"},    {0x03BD, "n"},    {0x03BE, "x"},    {0x03BF, "o"},
    {0x03C0, "p"},    {0x03C1, "r"},    {0x03C2, "s"},    {0x03C3, "s"},    {0x03C4, "t"},
    {0x03C5, "y"},    {0x03C6, "f"},    {0x03C7, "ch"},   {0x03C8, "ps"},   {0x03C9, "o"},
    {0x03CA, "i"},    {0x03CB, "y"},    {0x03CC, "o"},    {0x03CD, "y"},    {0x03CE, "o"},
    {0x0400, "E"},    {0x0401, "Yo"},   {0x0402, "Dj"},   {0x0403, "Gj"},   {0x0404, "Ye"},
    {0x0405, "Dz"},   {0x0406, "I"},    {0x0407, "Yi"},   {0x0408, "J"},    {0x0409, "Lj"},
    {0x040A, "Nj"},   {0x040B, "C"},    {0x040C, "Kj"},   {0x040D, "I"},    {0x040E, "U"},
    {0x040F, "Dz"},   {0x0410, "A"},    {0x0411, "B"},    {0x0412, "V"},    {0x0413, "G"},
    {0x0414, "D"},    {0x0415, "E"},    {0x0416, "Zh"},   {0x0417, "Z"},    {0x0418, "I"},
    {0x0419, "Y"},    {0x041A, "K"},    {0x041B, "L"},    {0x041C, "M"},    {0x041D, "N"},
    {0x041E, "O"},    {0x041F, "P"},    {0x0420, "R"},    {0x0421, "S"},    {0x0422, "T"},
    {0x0423, "U"},    {0x0424, "F"},    {0x0425, "Kh"},   {0x0426, "Ts"},   {0x0427, "Ch"},
    {0x0428, "Sh"},   {0x0429, "Shch"}, {0x042A, ""},     {0x042B, "Y"},    {0x042C, ""},
    {0x042D, "E"},    {0x042E, "Yu"},   {0x042F, "Ya"},   {0x0430, "a"},    {0x0431, "b"},
    {0x0432, "v"},    {0x0433, "g"},    {0x0434, "d"},    {0x0435, "e"},    {0x0436, "zh"},
    {0x0437, "z"},    {0x0438, "i"},    {0x0439, "y"},    {0x043A, "k"},    {0x043B, "l"},
    {0x043C, "m"},    {0x043D, "n"},    {0x043E, "o"},    {0x043F, "p"},    {0x0440, "r"},
    {0x0441, "s"},    {0x0442, "t"},    {0x0443, "u"},    {0x0444, "f"},    {0x0445, "kh"},
    {0x0446, "ts"},   {0x0447, "ch"},   {0x0448, "sh"},   {0x0449, "shch"}, {0x044A, ""},
    {0x044B, "y"},    {0x044C, ""},     {0x044D, "e"},    {0x044E, "yu"},   {0x044F, "ya"},
    {0x0450, "e"},    {0x0451, "yo"},   {0x0452, "dj"},   {0x0453, "gj"},   {0x0454, "ye"},
    {0x0455, "dz"},   {0x0456, "i"},    {0x0457, "yi"},   {0x0458, "j"},    {0x0459, "lj"},
    {0x045A, "nj"},   {0x045B, "c"},    {0x045C, "kj"},   {0x045D, "i"},    {0x045E, "u"},
    {0x045F, "dz"},   {0x0490, "G"},    {0x0491, "g"},    {0x1E00, "A"},    {0x1E01, "a"},
    {0x1E02, "B"},    {0x1E03, "b"},    {0x1E04, "B"},    {0x1E05, "b"},    {0x1E06, "B"},
    {0x1E07, "b"},    {0x1E08, "\xC7"}, {0x1E09, "\xE7"}, {0x1E0A, "D"},    {0x1E0B, "d"},
    {0x1E0C, "D"},    {0x1E0D, "d"},    {0x1E0E, "D"},    {0x1E0F, "d"},    {0x1E10, "D"},
    {0x1E11, "d"},    {0x1E12, "D"},    {0x1E13, "d"},    {0x1E14, "E"},    {0x1E15, "e"},
    {0x1E16, "E"},    {0x1E17, "e"},    {0x1E18, "E"},    {0x1E19, "e"},    {0x1E1A, "E"},
    {0x1E1B, "e"},    {0x1E1C, "E"},    {0x1E1D, "e"},    {0x1E1E, "F"},    {0x1E1F, "f"},
    {0x1E20, "G"},    {0x1E21, "g"},    {0x1E22, "H"},    {0x1E23, "h"},    {0x1E24, "H"},
    {0x1E25, "h"},    {0x1E26, "H"},    {0x1E27, "h"},    {0x1E28, "H"},    {0x1E29, "h"},
    {0x1E2A, "H"},    {0x1E2B, "h"},    {0x1E2C, "I"},    {0x1E2D, "i"},    {0x1E2E, "\xCF"},
    {0x1E2F, "\xEF"}, {0x1E30, "K"},    {0x1E31, "k"},    {0x1E32, "K"},    {0x1E33, "k"},
    {0x1E34, "K"},    {0x1E35, "k"},    {0x1E36, "L"},    {0x1E37, "l"},    {0x1E38, "L"},
    {0x1E39, "l"},    {0x1E3A, "L"},    {0x1E3B, "l"},    {0x1E3C, "L"},    {0x1E3D, "l"},
    {0x1E3E, "M"},    {0x1E3F, "m"},    {0x1E40, "M"},    {0x1E41, "m"},    {0x1E42, "M"},
    {0x1E43, "m"},    {0x1E44, "N"},    {0x1E45, "n"},    {0x1E46, "N"},    {0x1E47, "n"},
    {0x1E48, "N"},    {0x1E49, "n"},    {0x1E4A, "N"},    {0x1E4B, "n"},    {0x1E4C, "\xD5"},
    {0x1E4D, "\xF5"}, {0x1E4E, "\xD5"}, {0x1E4F, "\xF5"}, {0x1E50, "O"},    {0x1E51, "o"},
    {0x1E52, "O"},    {0x1E53, "o"},    {0x1E54, "P"},    {0x1E55, "p"},    {0x1E56, "P"},
    {0x1E57, "p"},    {0x1E58, "R"},    {0x1E59, "r"},    {0x1E5A, "R"},    {0x1E5B, "r"},
    {0x1E5C, "R"},    {0x1E5D, "r"},    {0x1E5E, "R"},    {0x1E5F, "r"},    {0x1E60, "S"},
    {0x1E61, "s"},    {0x1E62, "S"},    {0x1E63, "s"},    {0x1E64, "S"},    {0x1E65, "s"},
    {0x1E66, "\x8A"}, {0x1E67, "\x9A"}, {0x1E68, "S"},    {0x1E69, "s"},    {0x1E6A, "T"},
    {0x1E6B, "t"},    {0x1E6C, "T"},    {0x1E6D, "t"},    {0x1E6E, "T"},    {0x1E6F, "t"},
    {0x1E70, "T"},    {0x1E71, "t"},    {0x1E72, "U"},    {0x1E73, "u"},    {0x1E74, "U"},
    {0x1E75, "u"},    {0x1E76, "U"},    {0x1E77, "u"},    {0x1E78, "U"},    {0x1E79, "u"},
    {0x1E7A, "U"},    {0x1E7B, "u"},    {0x1E7C, "V"},    {0x1E7D, "v"},    {0x1E7E, "V"},
    {0x1E7F, "v"},    {0x1E80, "W"},    {0x1E81, "w"},    {0x1E82, "W"},    {0x1E83, "w"},
    {0x1E84, "W"},    {0x1E85, "w"},    {0x1E86, "W"},    {0x1E87, "w"},    {0x1E88, "W"},
    {0x1E89, "w"},    {0x1E8A, "X"},    {0x1E8B, "x"},    {0x1E8C, "X"},    {0x1E8D, "x"},
    {0x1E8E, "Y"},    {0x1E8F, "y"},    {0x1E90, "Z"},    {0x1E91, "z"},    {0x1E92, "Z"},
    {0x1E93, "z"},    {0x1E94, "Z"},    {0x1E95, "z"},    {0x1E96, "h"},    {0x1E97, "t"},
    {0x1E98, "w"},    {0x1E99, "y"},    {0x1E9E, "SS"},   {0x1EA0, "A"},    {0x1EA1, "a"},
    {0x1EA2, "A"},    {0x1EA3, "a"},    {0x1EA4, "\xC2"}, {0x1EA5, "\xE2"}, {0x1EA6, "\xC2"},
    {0x1EA7, "\xE2"}, {0x1EA8, "\xC2"}, {0x1EA9, "\xE2"}, {0x1EAA, "\xC2"}, {0x1EAB, "\xE2"},
    {0x1EAC, "A"},    {0x1EAD, "a"},    {0x1EAE, "A"},    {0x1EAF, "a"},    {0x1EB0, "A"},
    {0x1EB1, "a"},    {0x1EB2, "A"},    {0x1EB3, "a"},    {0x1EB4, "A"},    {0x1EB5, "a"},
    {0x1EB6, "A"},    {0x1EB7, "a"},    {0x1EB8, "E"},    {0x1EB9, "e"},    {0x1EBA, "E"},
    {0x1EBB, "e"},    {0x1EBC, "E"},    {0x1EBD, "e"},    {0x1EBE, "\xCA"}, {0x1EBF, "\xEA"},
    {0x1EC0, "\xCA"}, {0x1EC1, "\xEA"}, {0x1EC2, "\xCA"}, {0x1EC3, "\xEA"}, {0x1EC4, "\xCA"},
    {0x1EC5, "\xEA"}, {0x1EC6, "E"},    {0x1EC7, "e"},    {0x1EC8, "I"},    {0x1EC9, "i"},
    {0x1ECA, "I"},    {0x1ECB, "i"},    {0x1ECC, "O"},    {0x1ECD, "o"},    {0x1ECE, "O"},
    {0x1ECF, "o"},    {0x1ED0, "\xD4"}, {0x1ED1, "\xF4"}, {0x1ED2, "\xD4"}, {0x1ED3, "\xF4"},
    {0x1ED4, "\xD4"}, {0x1ED5, "\xF4"}, {0x1ED6, "\xD4"}, {0x1ED7, "\xF4"}, {0x1ED8, "O"},
    {0x1ED9, "o"},    {0x1EDA, "O"},    {0x1EDB, "o"},    {0x1EDC, "O"},    {0x1EDD, "o"},
    {0x1EDE, "O"},    {0x1EDF, "o"},    {0x1EE0, "O"},    {0x1EE1, "o"},    {0x1EE2, "O"},
    {0x1EE3, "o"},    {0x1EE4, "U"},    {0x1EE5, "u"},    {0x1EE6, "U"},    {0x1EE7, "u"},
    {0x1EE8, "U"},    {0x1EE9, "u"},    {0x1EEA, "U"},    {0x1EEB, "u"},    {0x1EEC, "U"},
    {0x1EED, "u"},    {0x1EEE, "U"},    {0x1EEF, "u"},    {0x1EF0, "U"},    {0x1EF1, "u"},
    {0x1EF2, "Y"},    {0x1EF3, "y"},    {0x1EF4, "Y"},    {0x1EF5, "y"},    {0x1EF6, "Y"},
    {0x1EF7, "y"},    {0x1EF8, "Y"},    {0x1EF9, "y"},    {0x1F00, "a"},    {0x1F01, "a"},
    {0x1F02, "a"},    {0x1F03, "a"},    {0x1F04, "a"},    {0x1F05, "a"},    {0x1F06, "a"},
    {0x1F07, "a"},    {0x1F08, "A"},    {0x1F09, "A"},    {0x1F0A, "A"},    {0x1F0B, "A"},
    {0x1F0C, "A"},    {0x1F0D, "A"},    {0x1F0E, "A"},    {0x1F0F, "A"},    {0x1F10, "e"},
    {0x1F11, "e"},    {0x1F12, "e"},    {0x1F13, "e"},    {0x1F14, "e"},    {0x1F15, "e"},
    {0x1F18, "E"},    {0x1F19, "E"},    {0x1F1A, "E"},    {0x1F1B, "E"},    {0x1F1C, "E"},
    {0x1F1D, "E"},    {0x1F20, "i"},    {0x1F21, "i"},    {0x1F22, "i"},    {0x1F23, "i"},
    {0x1F24, "i"},    {0x1F25, "i"},    {0x1F26, "i"},    {0x1F27, "i"},    {0x1F28, "I"},
    {0x1F29, "I"},    {0x1F2A, "I"},    {0x1F2B, "I"},    {0x1F2C, "I"},    {0x1F2D, "I"},
    {0x1F2E, "I"},    {0x1F2F, "I"},    {0x1F30, "i"},    {0x1F31, "i"},    {0x1F32, "i"},
    {0x1F33, "i"},    {0x1F34, "i"},    {0x1F35, "i"},    {0x1F36, "i"},    {0x1F37, "i"},
    {0x1F38, "I"},    {0x1F39, "I"},    {0x1F3A, "I"},    {0x1F3B, "I"},    {0x1F3C, "I"},
    {0x1F3D, "I"},    {0x1F3E, "I"},    {0x1F3F, "I"},    {0x1F40, "o"},    {0x1F41, "o"},
    {0x1F42, "o"},    {0x1F43, "o"},    {0x1F44, "o"},    {0x1F45, "o"},    {0x1F48, "O"},
    {0x1F49, "O"},    {0x1F4A, "O"},    {0x1F4B, "O"},    {0x1F4C, "O"},    {0x1F4D, "O"},
    {0x1F50, "y"},    {0x1F51, "y"},    {0x1F52, "y"},    {0x1F53, "y"},    {0x1F54, "y"},
    {0x1F55, "y"},    {0x1F56, "y"},    {0x1F57, "y"},    {0x1F59, "Y"},    {0x1F5B, "Y"},
    {0x1F5D, "Y"},    {0x1F5F, "Y"},    {0x1F60, "o"},    {0x1F61, "o"},    {0x1F62, "o"},
    {0x1F63, "o"},    {0x1F64, "o"},    {0x1F65, "o"},    {0x1F66, "o"},    {0x1F67, "o"},
    {0x1F68, "O"},    {0x1F69, "O"},    {0x1F6A, "O"},    {0x1F6B, "O"},    {0x1F6C, "O"},
    {0x1F6D, "O"},    {0x1F6E, "O"},    {0x1F6F, "O"},    {0x1F70, "a"},    {0x1F71, "a"},
    {0x1F72, "e"},    {0x1F73, "e"},    {0x1F74, "i"},    {0x1F75, "i"},    {0x1F76, "i"},
    {0x1F77, "i"},    {0x1F78, "o"},    {0x1F79, "o"},    {0x1F7A, "y"},    {0x1F7B, "y"},
    {0x1F7C, "o"},    {0x1F7D, "o"},    {0x1F80, "a"},    {0x1F81, "a"},    {0x1F82, "a"},
    {0x1F83, "a"},    {0x1F84, "a"},    {0x1F85, "a"},    {0x1F86, "a"},    {0x1F87, "a"},
    {0x1F88, "A"},    {0x1F89, "A"},    {0x1F8A, "A"},    {0x1F8B, "A"},    {0x1F8C, "A"},
    {0x1F8D, "A"},    {0x1F8E, "A"},    {0x1F8F, "A"},    {0x1F90, "i"},    {0x1F91, "i"},
    {0x1F92, "i"},    {0x1F93, "i"},    {0x1F94, "i"},    {0x1F95, "i"},    {0x1F96, "i"},
    {0x1F97, "i"},    {0x1F98, "I"},    {0x1F99, "I"},    {0x1F9A, "I"},    {0x1F9B, "I"},
    {0x1F9C, "I"},    {0x1F9D, "I"},    {0x1F9E, "I"},    {0x1F9F, "I"},    {0x1FA0, "o"},
    {0x1FA1, "o"},    {0x1FA2, "o"},    {0x1FA3, "o"},    {0x1FA4, "o"},    {0x1FA5, "o"},
    {0x1FA6, "o"},    {0x1FA7, "o"},    {0x1FA8, "O"},    {0x1FA9, "O"},    {0x1FAA, "O"},
    {0x1FAB, "O"},    {0x1FAC, "O"},    {0x1FAD, "O"},    {0x1FAE, "O"},    {0x1FAF, "O"},
    {0x1FB0, "a"},    {0x1FB1, "a"},    {0x1FB2, "a"},    {0x1FB3, "a"},    {0x1FB4, "a"},
    {0x1FB6, "a"},    {0x1FB7, "a"},    {0x1FB8, "A"},    {0x1FB9, "A"},    {0x1FBA, "A"},
    {0x1FBB, "A"},    {0x1FBC, "A"},    {0x1FC2, "i"},    {0x1FC3, "i"},    {0x1FC4, "i"},
    {0x1FC6, "i"},    {0x1FC7, "i"},    {0x1FC8, "E"},    {0x1FC9, "E"},    {0x1FCA, "I"},
    {0x1FCB, "I"},    {0x1FCC, "I"},    {0x1FD0, "i"},    {0x1FD1, "i"},    {0x1FD2, "i"},
    {0x1FD3, "i"},    {0x1FD6, "i"},    {0x1FD7, "i"},    {0x1FD8, "I"},    {0x1FD9, "I"},
    {0x1FDA, "I"},    {0x1FDB, "I"},    {0x1FE0, "y"},    {0x1FE1, "y"},    {0x1FE2, "y"},
    {0x1FE3, "y"},    {0x1FE4, "r"},    {0x1FE5, "r"},    {0x1FE6, "y"},    {0x1FE7, "y"},
    {0x1FE8, "Y"},    {0x1FE9, "Y"},    {0x1FEA, "Y"},    {0x1FEB, "Y"},    {0x1FEC, "R"},
    {0x1FF2, "o"},    {0x1FF3, "o"},    {0x1FF4, "o"},    {0x1FF6, "o"},    {0x1FF7, "o"},
    {0x1FF8, "O"},    {0x1FF9, "O"},    {0x1FFA, "O"},    {0x1FFB, "O"},    {0x1FFC, "O"},
    {0x2002, " "},    {0x2003, " "},    {0x2004, " "},    {0x2005, " "},    {0x2006, " "},
    {0x2007, " "},    {0x2008, " "},    {0x2009, " "},    {0x200A, " "},    {0x200B, ""},
    {0x200C, ""},     {0x200D, ""},     {0x2010, "-"},    {0x2011, "-"},    {0x2012, "-"},
    {0x2015, "-"},    {0x202F, " "},    {0x2032, "'"},    {0x2033, "\x22"}, {0x2043, "-"},
    {0x2060, ""},     {0xFEFF, ""}};

// The result 0 has two sources: byte 0 itself, and a byte from 0x80 to 0x9F that has no character.
// A caller that must tell them apart has to check the range too, as IsUndefinedByte does.
uint32_t PointOfByte(unsigned char c) {
  if (c >= 0x80 && c < 0xA0) return kBookHighControls[c - 0x80];
  return c;
}

// The byte for a code point, or -1.
int ByteOfPoint(uint32_t point) {
  // In these two ranges the byte equals the code point: "é" is U+00E9 and byte 0xE9. The code
  // points U+0080 to U+009F are kept out on purpose, since the bytes of the same numbers mean
  // other characters; they are not in the table either and end as -1.
  if (point < 0x80 || (point >= 0xA0 && point <= 0xFF)) return static_cast<int>(point);
  for (int k = 0; k < 32; ++k) {
    // The position gives the byte: U+0153 is found at k = 28, which is 0x80 + 28 = 0x9C. Zero
    // entries are passed over because they stand for no character, not for U+0000.
    if (kBookHighControls[k] != 0 && kBookHighControls[k] == point) return 0x80 + k;
  }
  return -1;
}

}  // namespace

// The caller must keep i below s.size(). At the end of the string s[i] reads as a null character,
// which would count as a sequence of length 1. When the result is 0, *point is left as it was.
size_t Utf8Sequence(const std::string &s, size_t i, uint32_t *point) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *point = c;
    return 1;
  }
  size_t length = 0;
  uint32_t value = 0;
  // The first byte gives the length and the top bits of the value. 0xC0 and 0xC1 are missing
  // because they could only begin an overlong form of an ASCII character, and 0xF5 upwards because
  // they would pass U+10FFFF. Continuation bytes, 0x80 to 0xBF, cannot start a sequence and end in
  // the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop reads ahead, so a sequence cut off by the end of the text counts as
  // invalid.
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    // Each following byte must have the form 10xxxxxx and adds six bits. For "ł", bytes 0xC5 0x82:
    // 0xC5 & 0x1F is 5, and 5 << 6 | 2 is 0x142.
    if ((d & 0xC0) != 0x80) return 0;
    value = (value << 6) | (d & 0x3F);
  }
  // Well-formed bytes can still spell a forbidden value: a longer sequence than the value needs
  // (0xE0 0x80 0x80 gives 0), a surrogate (0xED 0xA0 0x80 gives 0xD800), or a number past the end
  // of Unicode (0xF4 0x90 0x80 0x80 gives 0x110000). Two-byte sequences need no length test, as
  // the lowest, 0xC2 0x80, is already 0x80.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *point = value;
  return length;
}

// The reverse of Utf8Sequence, but without its checks: the caller must pass a code point up to
// U+10FFFF that is not a surrogate, or the result will not pass IsValidUtf8.
std::string Utf8Of(uint32_t point) {
  std::string out;
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits. U+20AC becomes 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which
    // is 0xE2 0x82 0xAC.
    out.push_back(static_cast<char>(0xE0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
  return out;
}

// Gathers the bits of the whole text in one value: a single byte of 0x80 or more leaves the top
// bit set. There is no early exit, and empty text counts as ASCII.
bool IsAscii(const std::string &text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

bool IsValidUtf8(const std::string &text) {
  // ASCII text is valid UTF-8 already, so the usual case avoids decoding. Empty text is valid as
  // well.
  if (IsAscii(text)) return true;
  uint32_t point = 0;
  for (size_t i = 0; i < text.size();) {
    size_t length = Utf8Sequence(text, i, &point);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Tells whether a message may print the character itself; Utf8ToBook falls back to the number when
// it may not. Besides controls, it refuses marks that print nothing of their own but can reorder
// or break the text around them.
bool IsShownCodePoint(uint32_t point) {
  if (point < 0x20 || (point >= 0x7F && point < 0xA0)) return false;
  switch (point) {
    case 0x061C:  // Arabic letter mark
    case 0x200E:  // left-to-right and right-to-left marks
    case 0x200F:
    case 0x2028:  // line and paragraph separators
    case 0x2029:
      return false;
    default:
      // Embeddings, overrides and isolates.
      return !(point >= 0x202A && point <= 0x202E) && !(point >= 0x2066 && point <= 0x2069);
  }
}

// Either the whole text converts or none of it does: the result is built aside, and *book is
// written only on success. *problem is written only on failure, so a caller should read it only
// after false.
bool Utf8ToBook(const std::string &utf8, std::string *book, std::string *problem) {
  // ASCII is copied as it stands, control characters included. Those convert without complaint
  // here; finding them is the work of ForbiddenByte.
  if (IsAscii(utf8)) {
    *book = utf8;
    return true;
  }
  std::string out;
  // Each sequence, one to four bytes long, becomes exactly one book byte, so the result cannot
  // outgrow the input.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t point = 0;
    size_t length = Utf8Sequence(utf8, i, &point);
    if (length == 0) {
      *problem =
          "the text is not UTF-8 (byte " + Hex(static_cast<unsigned char>(utf8[i]), "0x%02X") + ")";
      return false;
    }
    int byte = ByteOfPoint(point);
    // The first character without a byte ends the conversion, so the message names that one even
    // if more follow.
    if (byte < 0) {
      // Appended piece by piece: GCC 12 warns falsely of overlapping copies
      // in a literal + string chain at -O2.
      // A control or bidirectional character is named by its number alone,
      // never printed.
      if (IsShownCodePoint(point)) {
        problem->assign(1, '"');
        // The character's own UTF-8 bytes are copied from the input, which makes the message UTF-8
        // and not book text. For "ł" it begins "ł" (U+0142) is not.
        problem->append(utf8, i, length);
        problem->append("\" (" + Hex(point, "U+%04X"));
        problem->append(") is not");
      } else {
        problem->assign(Hex(point, "U+%04X") + " is not");
      }
      problem->append(" a character of Windows-1252, the book's character set");
      return false;
    }
    out.push_back(static_cast<char>(byte));
    i += length;
  }
  *book = std::move(out);
  return true;
}

namespace {

// The Latin form of a code point Windows-1252 lacks, or null.
const char *LatinFormOf(uint32_t point) {
  // The range searched is low up to but not including high. It shrinks at each step because middle
  // is either passed over or becomes the new, excluded end; when nothing is left the code point is
  // not listed.
  size_t low = 0, high = sizeof kLatinForms / sizeof kLatinForms[0];
  while (low < high) {
    size_t middle = (low + high) / 2;
    if (kLatinForms[middle].point == point) return kLatinForms[middle].text;
    if (kLatinForms[middle].point < point) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return nullptr;
}

}  // namespace

// The lenient counterpart of Utf8ToBook: it has no failure result, but spells what it can and
// reports in *dropped how many characters were left out without a substitute.
std::string Utf8ToBookLatin(const std::string &utf8, size_t *dropped) {
  *dropped = 0;
  // Text that is not UTF-8 comes back byte for byte with *dropped at 0, so a zero count does not
  // prove that a conversion took place. The check also guards the loop below: Utf8Sequence must
  // not return 0 there, or i would stand still for ever.
  if (IsAscii(utf8) || !IsValidUtf8(utf8)) return utf8;
  std::string out;
  // Only a starting size. A form can be longer than its source, as "щ" takes two bytes and becomes
  // the four of "shch", and the string then grows.
  out.reserve(utf8.size());
  uint32_t before = 0, point = 0;
  // The code point just handled is saved in the loop's step, after the body has run, so before is
  // the preceding character of the input and not of the output. It is 0 for the first character.
  for (size_t i = 0; i < utf8.size(); before = point) {
    i += Utf8Sequence(utf8, i, &point);
    int byte = ByteOfPoint(point);
    const char *latin = byte < 0 ? LatinFormOf(point) : nullptr;
    // Greek "ου" is "ou".
    bool omicron = before == 0x03BF || before == 0x039F || before == 0x03CC || before == 0x038C;
    // On its own upsilon is "y" in the table; straight after omicron, with or without an accent,
    // it is replaced here. In "του" the last letter sees before = 0x03BF, so the result is "tou"
    // and not "toy". An upsilon with diaeresis is not listed, as it is spoken apart from the
    // omicron, and stays "y".
    if (omicron && (point == 0x03C5 || point == 0x03CD)) latin = "u";
    if (omicron && (point == 0x03A5 || point == 0x038E)) latin = "U";
    if (byte >= 0) {
      out.push_back(static_cast<char>(byte));
    } else if (latin != nullptr) {
      out += latin;
    } else if ((point >= 0x0300 && point < 0x0370) || point == 0xFE0F) {
      // A combining mark (or a variation selector) alone: the letter before
      // it stands for both.
    } else {
      // Reached by characters with neither a byte nor a form, such as Chinese characters or emoji.
      // Combining marks do not count: "e" followed by U+0301 gives "e" with nothing dropped.
      ++*dropped;
    }
  }
  return out;
}

// Gives exactly one character for any code point, so a text keeps its length in characters: "Æ"
// becomes "A" and "ß" becomes "s". It does not consult kLatinForms, so "ł" gives '?', although
// Utf8ToBookLatin would write "l".
char AsciiFormOf(uint32_t point) {
  // 0xA0-0xFF, then the characters of 0x80-0x9F in kBookHighControls' order.
  static const char kUpperHalf[] =
      " !cL*Y|S\"ca<--R-o+23'uP.,1o>///?AAAAAAACEEEEIIIIDNOOOOOxOUUUUYTsaaaaaaaceeeeiiiidnooooo/"
      "ouuuuyty";
  // One character for each entry of kBookHighControls, in step with it: k = 0 is the euro sign and
  // gives 'E', k = 31 is "Ÿ" and gives 'Y'. The blanks only hold the places of the zero entries,
  // which the search below passes over.
  static const char kHighControls[] = "E ,f\".++^%S<O Z  ''\"\"*--~Ts>o zY";  // blank: none
  if (point < 0x80) return static_cast<char>(point);
  // U+00E9 is place 0x49, or 73, in the string, which holds 'e'. The string needs all 96 places,
  // so a change must replace characters and not add or remove them.
  if (point >= 0xA0 && point <= 0xFF) return kUpperHalf[point - 0xA0];
  for (int k = 0; k < 32; ++k) {
    if (kBookHighControls[k] != 0 && kBookHighControls[k] == point) return kHighControls[k];
  }
  return '?';
}

std::string BookToUtf8(const std::string &book) {
  std::string out;
  // Allows a quarter more than the input, since characters beyond ASCII take two or three bytes in
  // UTF-8. It is an estimate, not a limit.
  out.reserve(book.size() + book.size() / 4);
  AppendBookToUtf8(book.data(), book.size(), &out);
  return out;
}

// Takes a pointer and a size, so the text needs no closing null and may contain null bytes. The
// caller passes the output string, which lets several pieces go into one.
void AppendBookToUtf8(const char *book, size_t size, std::string *out) {
  for (size_t k = 0; k < size; ++k) AppendBookByteToUtf8(static_cast<unsigned char>(book[k]), out);
}

bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The range test comes first because PointOfByte also gives 0 for byte 0, which is a control
// character and not an undefined byte.
bool IsUndefinedByte(unsigned char c) { return c >= 0x80 && c < 0xA0 && PointOfByte(c) == 0; }

std::string ForbiddenByte(const std::string &book) {
  // Most text is plain: printable ASCII and Windows-1252's upper half.
  bool plain = true;
  for (char ch : book) {
    unsigned char c = static_cast<unsigned char>(ch);
    // This pass has no early exit and only sorts out the common case. It is stricter than the rule
    // itself: a curly quote, 0x93, also clears plain, though it is allowed, and the second loop
    // then finds nothing wrong with it.
    plain = plain && ((c >= 0x20 && c < 0x7F) || c >= 0xA0);
  }
  if (plain) return "";
  for (char ch : book) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The three common characters are tested before IsControlByte, which would match them too and
    // give them the general wording. The order of the bytes decides, not the kind: for "a\tb\n"
    // the answer is the tab.
    if (c == '\n') return "a line break (0x0A)";
    if (c == '\r') return "a carriage return (0x0D)";
    if (c == '\t') return "a tab (0x09)";
    if (IsControlByte(c)) return "a control character (" + Hex(c, "0x%02X") + ")";
    if (IsUndefinedByte(c))
      return "byte " + Hex(c, "0x%02X") + ", which Windows-1252 leaves undefined";
  }
  // Reached when the only unusual bytes were defined ones between 0x80 and 0x9F.
  return "";
}

// Plain ASCII is refused because it reads the same either way and proves nothing. Bytes 0xC3 0xA9
// give true, while "café" in book text ends in a lone 0xE9, which asks for two more bytes, and
// gives false. It remains a guess: real book text "Ã©" has the same two bytes as UTF-8 "é".
bool LooksLikeUtf8(const std::string &book) {
  bool beyondAscii = false;
  for (char c : book) beyondAscii = beyondAscii || static_cast<unsigned char>(c) >= 0x80;
  return beyondAscii && IsValidUtf8(book);
}

// The format must take exactly one unsigned value, as "0x%02X" and "U+%04X" do; the compiler
// cannot check it here because it arrives at run time. The widths are minimums, so 9 gives "0x09"
// and 0x1F600 gives "U+1F600".
std::string Hex(unsigned value, const char *format) {
  char text[16];
  // With its closing null the result has to fit 16 bytes; snprintf cuts off what goes beyond. The
  // formats used here need at most ten characters for a 32-bit value.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace abmtool
