/* SPDX-License-Identifier: Apache-2.0 */
// pe_builder.h: PE/COFF images built at test time, and the offsets of the
// fields that tests poke (CheckSum, the certificate-table entry, the table).
//
// Usage:
//   using namespace quarnel::test;
//   PeOffsets at;
//   Bytes image = PeBuilder()                       // PE32+, Machine 0x8664
//                     .AddSection(".text", Bytes(0x300, 0xC3))
//                     .AddSection(".data", Bytes(0x80, 1))
//                     .Overlay({1, 2, 3})
//                     .Signature(pkcs7)              // WIN_CERTIFICATE at the end
//                     .Build(&at);
//   PutU32(image, at.checkSum, 0x1234);              // poke a field afterwards
//   std::string path = WriteTemp("signed.exe", image);
//
//   PeBuilder().Pe32().Machine(kMachineAmd64)        // PE32 header, 64-bit Machine
//   PeBuilder().Magic(0x0107)                        // PE32+ layout, odd magic
//   PeBuilder().PeOffset(0x1000).LfanewField(0x10001000)  // headers at 0x1000
//   PeBuilder().CertTableAt(0x200, table)            // table anywhere
//   PeBuilder().SecurityEntry(0xFFFFFFF0, 32)        // entry with any values
//   PeBuilder().TruncateTo(100)                      // cut the image
//   Bytes signed2 = AttachSignature(unsignedImage, pkcs7, &at);
//
//   PeSection s{".data", Bytes(0x200, 1)};        // a section 0x1000 bytes after the
//   s.gapBefore = 0x1000;                         // previous one's raw data
//
// Without sections the image is headers only (plus overlay and table). With
// sections, SizeOfHeaders, SizeOfImage, FileAlignment (0x200) and
// SectionAlignment (0x1000) are consistent, so that osslsigncode signs and
// verifies the result. The builder never pads the certificate table itself:
// CertTable/CertTableAt place exactly the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files.h"

namespace quarnel::test {

inline constexpr uint16_t kPe32Magic = 0x010B;
inline constexpr uint16_t kPe32PlusMagic = 0x020B;

inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kMachineArmNt = 0x01C4;
inline constexpr uint16_t kMachineIa64 = 0x0200;
inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint16_t kMachineArm64 = 0xAA64;

inline constexpr uint32_t kFileAlignment = 0x200;
inline constexpr uint32_t kSectionAlignment = 0x1000;

// WIN_CERTIFICATE defaults: WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA.
inline constexpr uint16_t kWinCertRevision2 = 0x0200;
inline constexpr uint16_t kWinCertTypePkcs = 0x0002;

struct PeSection {
    std::string name;                      // at most 8 bytes are stored
    Bytes data;                            // raw data, padded to kFileAlignment in the file
    uint32_t virtualAddress = 0;           // 0: next free, section-aligned address
    uint32_t virtualSize = 0;              // 0: data.size()
    uint32_t characteristics = 0x60000020; // code, execute, read
    uint32_t gapBefore = 0;                // file bytes left before the raw data (a gap between sections)
    uint8_t gapFill = 0;                   // the value of those bytes
};

// File offsets of an image's fields (all absolute). Filled by Build() for
// the image it builds and by FindPeOffsets() for any image.
struct PeOffsets {
    bool ok = false;                 // FindPeOffsets: headers found inside the image
    uint32_t peOffset = 0;           // the PE signature ("PE\0\0")
    size_t machine = 0;              // COFF Machine (16 bits)
    size_t pointerToSymbolTable = 0; // COFF PointerToSymbolTable; NumberOfSymbols at +4
    size_t optionalHeader = 0;       // optional-header magic (16 bits)
    bool pe32Plus = false;           // the entry positions used (Build: the layout; Find: magic 0x20B)
    size_t checkSum = 0;             // optional-header CheckSum (32 bits)
    size_t securityEntry = 0;        // data-directory entry 4: VirtualAddress; its Size at +4
    size_t sectionTable = 0;         // first section header
    uint32_t sizeOfHeaders = 0;      // the SizeOfHeaders value
    size_t sectionsEnd = 0;          // end of the last section's raw data (headers end without sections)
    uint32_t certTable = 0;          // table offset as the entry gives it (0: none)
    uint32_t certTableSize = 0;      // table size as the entry gives it
    size_t fileSize = 0;             // size of the (final, possibly truncated) image
};

class PeBuilder {
public:
    // PE32+ layout, Machine 0x8664 (PE32: 0x014C unless set), e_lfanew 0x80,
    // no sections, no table, CheckSum 0, Subsystem 10 (EFI application).
    PeBuilder() = default;

    PeBuilder &Pe32();                     // 0x10B header (entry at PE+152)
    PeBuilder &Pe32Plus();                 // 0x20B header (entry at PE+168)
    PeBuilder &Magic(uint16_t magic);      // value written as magic; the layout stays
    PeBuilder &Machine(uint16_t machine);
    PeBuilder &PeOffset(uint32_t offset);  // where the PE signature goes (>= 0x40)
    PeBuilder &LfanewField(uint32_t value);// value written at 0x3C (default: PeOffset)
    PeBuilder &Characteristics(uint16_t characteristics);  // COFF (default 0x0022)
    PeBuilder &Subsystem(uint16_t subsystem);
    PeBuilder &CheckSum(uint32_t checkSum);
    PeBuilder &NumberOfRvaAndSizes(uint32_t count);  // the field only; 16 entries are always laid out
    PeBuilder &SymbolTable(uint32_t pointer, uint32_t count);

    PeBuilder &AddSection(const PeSection &section);
    PeBuilder &AddSection(const std::string &name, const Bytes &data, uint32_t virtualAddress = 0);

    // Bytes after the sections (after the headers when there are none).
    PeBuilder &Overlay(const Bytes &data);

    // A ready table (one or more WIN_CERTIFICATEs, any bytes) appended at the
    // next 8-aligned offset after sections and overlay (zero gap); entry 4 is
    // set to its offset and size.
    PeBuilder &CertTable(const Bytes &table);
    // The same as CertTable(WinCertificate(pkcs7)).
    PeBuilder &Signature(const Bytes &pkcs7);
    // A table at any file offset: the image grows with zeros to reach it and
    // the table overwrites what lies there; entry 4 is set to (offset, size).
    PeBuilder &CertTableAt(uint32_t offset, const Bytes &table);
    // Entry 4 written with these values whatever the table (applied last).
    PeBuilder &SecurityEntry(uint32_t offset, uint32_t size);

    // The built image is cut to |size| bytes (when longer).
    PeBuilder &TruncateTo(size_t size);

    Bytes Build(PeOffsets *offsets = nullptr) const;
    // Build() written to a fresh temporary file; returns its path.
    std::string BuildTemp(const std::string &hint, PeOffsets *offsets = nullptr) const;

private:
    bool m_pe32Plus = true;
    std::optional<uint16_t> m_magic;
    std::optional<uint16_t> m_machine;
    uint32_t m_peOffset = 0x80;
    std::optional<uint32_t> m_lfanewField;
    uint16_t m_characteristics = 0x0022;
    uint16_t m_subsystem = 10;
    uint32_t m_checkSum = 0;
    uint32_t m_numberOfRvaAndSizes = 16;
    uint32_t m_symbolPointer = 0;
    uint32_t m_symbolCount = 0;
    std::vector<PeSection> m_sections;
    Bytes m_overlay;
    std::optional<Bytes> m_appendedTable;
    std::optional<std::pair<uint32_t, Bytes>> m_placedTable;
    std::optional<std::pair<uint32_t, uint32_t>> m_entry;
    std::optional<size_t> m_truncate;
};

// A WIN_CERTIFICATE around |pkcs7|: dwLength = 8 + size (unpadded),
// wRevision, wCertificateType, the blob, zero padding to a multiple of 8.
Bytes WinCertificate(const Bytes &pkcs7, uint16_t revision = kWinCertRevision2,
                     uint16_t certificateType = kWinCertTypePkcs);

// |image| with WinCertificate(pkcs7) appended at the next 8-aligned offset of
// its end (zero gap) and entry 4 pointing at it. The image's layout is read
// from its magic (FindPeOffsets); it must be a PE image.
Bytes AttachSignature(const Bytes &image, const Bytes &pkcs7, PeOffsets *offsets = nullptr);

// Offsets of the fields of any image: e_lfanew read whole from 0x3C, entry
// positions by magic (0x20B: PE32+, anything else: PE32). ok is false when the
// headers up to entry 4 do not lie inside the image.
PeOffsets FindPeOffsets(const Bytes &image);

// Little-endian pokes and peeks; Put grows |bytes| with zeros when needed,
// Get reads missing bytes as zero.
void PutU16(Bytes &bytes, size_t offset, uint16_t value);
void PutU32(Bytes &bytes, size_t offset, uint32_t value);
uint16_t GetU16(const Bytes &bytes, size_t offset);
uint32_t GetU32(const Bytes &bytes, size_t offset);

}  // namespace quarnel::test
