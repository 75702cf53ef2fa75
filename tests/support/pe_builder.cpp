// SPDX-License-Identifier: Apache-2.0
// pe_builder.cpp: lays out PE32 and PE32+ images field by field for the
// tests, and finds the fields of images built elsewhere.
#include "pe_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace quarnel::test {

namespace {

// Writes PE images from settings collected by chained setters, and reads the same field positions
// back from finished images. Build computes the layout first, then writes headers, sections,
// overlay and certificate table, and applies the overrides last so that a test can make fields
// disagree with the bytes. FindPeOffsets recovers the offsets from an image, and AttachSignature
// relies on it to append a table and point the directory entry at it. The Put helpers grow the
// buffer as needed, while the Get helpers read past its end as zero.
constexpr size_t kCoffSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kDirectoryCount = 16;
// Index of the certificate table among the 8-byte data directories. Unlike the other entries, it
// holds a file offset, not a virtual address.
constexpr size_t kSecurityEntryIndex = 4;

// Optional-header offsets of the fields that differ between the layouts.
constexpr size_t kPe32DirOffset = 96;
// 16 bytes more than PE32: the four stack and heap sizes grow from 4 to 8 bytes each. The wider
// image base adds nothing, as it takes over the place of BaseOfData.
constexpr size_t kPe32PlusDirOffset = 112;

// Rounds up to a multiple of alignment, which must not be 0: 513 with 512 gives 1024 / 512 * 512 =
// 1024, while 512 and 0 stay as they are.
constexpr size_t AlignUp(size_t value, size_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// Overwrites what lies at offset and grows the buffer with zeros when the data reaches past the
// end, so an offset equal to the size appends.
void PutBytes(Bytes &bytes, size_t offset, const Bytes &data)
{
    if (bytes.size() < offset + data.size())
        bytes.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

void PutU64(Bytes &bytes, size_t offset, uint64_t value)
{
    PutU32(bytes, offset, static_cast<uint32_t>(value));
    PutU32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace

// Little-endian, low byte first: 0x020B is stored as 0B 02. Writing past the end grows the buffer.
void PutU16(Bytes &bytes, size_t offset, uint16_t value)
{
    if (bytes.size() < offset + 2)
        bytes.resize(offset + 2, 0);
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void PutU32(Bytes &bytes, size_t offset, uint32_t value)
{
    PutU16(bytes, offset, static_cast<uint16_t>(value));
    PutU16(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}

// A byte past the end counts as 0, so callers that must tell a short image from a zero field check
// the size themselves.
uint16_t GetU16(const Bytes &bytes, size_t offset)
{
    uint16_t v = 0;
    for (size_t i = 0; i < 2; ++i)
        if (offset + i < bytes.size())
            v = static_cast<uint16_t>(v | (bytes[offset + i] << (8 * i)));
    return v;
}

uint32_t GetU32(const Bytes &bytes, size_t offset)
{
    return static_cast<uint32_t>(GetU16(bytes, offset)) |
           (static_cast<uint32_t>(GetU16(bytes, offset + 2)) << 16);
}

PeBuilder &PeBuilder::Pe32()
{
    m_pe32Plus = false;
    return *this;
}

PeBuilder &PeBuilder::Pe32Plus()
{
    m_pe32Plus = true;
    return *this;
}

// Changes only the magic that is written; field widths and the directory offset still follow Pe32
// or Pe32Plus.
PeBuilder &PeBuilder::Magic(uint16_t magic)
{
    m_magic = magic;
    return *this;
}

PeBuilder &PeBuilder::Machine(uint16_t machine)
{
    m_machine = machine;
    return *this;
}

PeBuilder &PeBuilder::PeOffset(uint32_t offset)
{
    m_peOffset = offset;
    return *this;
}

PeBuilder &PeBuilder::LfanewField(uint32_t value)
{
    m_lfanewField = value;
    return *this;
}

PeBuilder &PeBuilder::Characteristics(uint16_t characteristics)
{
    m_characteristics = characteristics;
    return *this;
}

PeBuilder &PeBuilder::Subsystem(uint16_t subsystem)
{
    m_subsystem = subsystem;
    return *this;
}

PeBuilder &PeBuilder::CheckSum(uint32_t checkSum)
{
    m_checkSum = checkSum;
    return *this;
}

PeBuilder &PeBuilder::NumberOfRvaAndSizes(uint32_t count)
{
    m_numberOfRvaAndSizes = count;
    return *this;
}

PeBuilder &PeBuilder::SymbolTable(uint32_t pointer, uint32_t count)
{
    m_symbolPointer = pointer;
    m_symbolCount = count;
    return *this;
}

PeBuilder &PeBuilder::AddSection(const PeSection &section)
{
    m_sections.push_back(section);
    return *this;
}

PeBuilder &PeBuilder::AddSection(const std::string &name, const Bytes &data, uint32_t virtualAddress)
{
    PeSection s;
    s.name = name;
    s.data = data;
    s.virtualAddress = virtualAddress;
    return AddSection(s);
}

PeBuilder &PeBuilder::Overlay(const Bytes &data)
{
    m_overlay = data;
    return *this;
}

PeBuilder &PeBuilder::CertTable(const Bytes &table)
{
    m_appendedTable = table;
    return *this;
}

// Fills the same slot as CertTable, so the later of the two calls wins.
PeBuilder &PeBuilder::Signature(const Bytes &pkcs7)
{
    return CertTable(WinCertificate(pkcs7));
}

// Kept apart from the appended table: when both are set, both are written and the directory entry
// names this one.
PeBuilder &PeBuilder::CertTableAt(uint32_t offset, const Bytes &table)
{
    m_placedTable = std::make_pair(offset, table);
    return *this;
}

PeBuilder &PeBuilder::SecurityEntry(uint32_t offset, uint32_t size)
{
    m_entry = std::make_pair(offset, size);
    return *this;
}

PeBuilder &PeBuilder::TruncateTo(size_t size)
{
    m_truncate = size;
    return *this;
}

Bytes PeBuilder::Build(PeOffsets *offsets) const
{
    PeOffsets at;
    const size_t pe = m_peOffset;
    EXPECT_GE(pe, 0x40u) << "the PE signature cannot overlap the DOS header";
    const size_t opt = pe + 4 + kCoffSize;
    const size_t dirOffset = m_pe32Plus ? kPe32PlusDirOffset : kPe32DirOffset;
    // Room for all 16 directories is kept whatever NumberOfRvaAndSizes says, so that setter does
    // not move the section table. The size is 96 + 128 = 224 for PE32 and 112 + 128 = 240 for
    // PE32+.
    const size_t optSize = dirOffset + kDirectoryCount * 8;
    const size_t sectionTable = opt + optSize;
    const uint32_t sizeOfHeaders =
        static_cast<uint32_t>(AlignUp(sectionTable + kSectionHeaderSize * m_sections.size(), kFileAlignment));

    Bytes image(sizeOfHeaders, 0);

    // DOS header: only the magic and e_lfanew matter.
    image[0] = 'M';
    image[1] = 'Z';
    // An override changes only this field; the PE signature is still written at m_peOffset.
    PutU32(image, 0x3C, m_lfanewField.value_or(m_peOffset));

    // PE signature and COFF file header.
    PutBytes(image, pe, {'P', 'E', 0, 0});
    const uint16_t machine = m_machine.value_or(m_pe32Plus ? kMachineAmd64 : kMachineI386);
    PutU16(image, pe + 4, machine);
    PutU16(image, pe + 6, static_cast<uint16_t>(m_sections.size()));
    PutU32(image, pe + 8, 0x5F5E1000);  // TimeDateStamp: any fixed value
    PutU32(image, pe + 12, m_symbolPointer);
    PutU32(image, pe + 16, m_symbolCount);
    PutU16(image, pe + 20, static_cast<uint16_t>(optSize));
    PutU16(image, pe + 22, m_characteristics);

    // Sections: raw data from SizeOfHeaders on, virtual addresses from the
    // first section-aligned address after the headers.
    size_t raw = sizeOfHeaders;
    uint32_t nextVa = static_cast<uint32_t>(AlignUp(sizeOfHeaders, kSectionAlignment));
    uint32_t sizeOfImage = nextVa;
    uint32_t sizeOfCode = 0;
    uint32_t sizeOfData = 0;
    uint32_t baseOfCode = 0;
    uint32_t baseOfData = 0;
    for (size_t i = 0; i < m_sections.size(); ++i) {
        const PeSection &s = m_sections[i];
        const size_t h = sectionTable + i * kSectionHeaderSize;
        // The gap lies in the file between raw data areas, and no section header covers it.
        // Advancing raw keeps the next section's pointer behind it.
        if (s.gapBefore != 0) {
            PutBytes(image, raw, Bytes(s.gapBefore, s.gapFill));
            raw += s.gapBefore;
        }
        const uint32_t rawSize = static_cast<uint32_t>(AlignUp(s.data.size(), kFileAlignment));
        // A virtualSize of 0 asks for the data's own size, with at least 1 so that an empty
        // section still takes up address space.
        const uint32_t virtualSize =
            s.virtualSize != 0 ? s.virtualSize : static_cast<uint32_t>(std::max<size_t>(s.data.size(), 1));
        // An address of 0 asks for the next free one.
        const uint32_t va = s.virtualAddress != 0 ? s.virtualAddress : nextVa;
        Bytes name(8, 0);
        // Longer names are cut to 8 bytes; a name of exactly 8 has no terminator in the field.
        std::memcpy(name.data(), s.name.data(), std::min<size_t>(s.name.size(), 8));
        PutBytes(image, h, name);
        PutU32(image, h + 8, virtualSize);
        PutU32(image, h + 12, va);
        PutU32(image, h + 16, rawSize);
        // A section without data gets pointer 0 and adds nothing to the file, though a gap before
        // it stays.
        PutU32(image, h + 20, rawSize != 0 ? static_cast<uint32_t>(raw) : 0);
        PutU32(image, h + 36, s.characteristics);
        if (rawSize != 0) {
            Bytes padded = s.data;
            padded.resize(rawSize, 0);
            PutBytes(image, raw, padded);
            raw += rawSize;
        }
        // Taking the larger of virtual and raw size, then the maximum over all sections, keeps
        // automatic addresses rising and SizeOfImage large enough even when a test sets a low
        // address by hand.
        const uint32_t end = static_cast<uint32_t>(AlignUp(va + std::max(virtualSize, rawSize), kSectionAlignment));
        nextVa = std::max(nextVa, end);
        sizeOfImage = std::max(sizeOfImage, end);
        // Sections with bit 0x20 set count as code and the rest as data; each base is the address
        // of the first section of its kind.
        if (s.characteristics & 0x20) {
            sizeOfCode += rawSize;
            if (baseOfCode == 0)
                baseOfCode = va;
        } else {
            sizeOfData += rawSize;
            if (baseOfData == 0)
                baseOfData = va;
        }
    }
    // Taken before overlay and table are added, so it marks where the overlay starts.
    at.sectionsEnd = raw;

    // Optional header.
    PutU16(image, opt, m_magic.value_or(m_pe32Plus ? kPe32PlusMagic : kPe32Magic));
    image[opt + 2] = 14;  // linker version
    PutU32(image, opt + 4, sizeOfCode);
    PutU32(image, opt + 8, sizeOfData);
    // Execution would start at the first code section; without one the entry point is 0.
    PutU32(image, opt + 16, baseOfCode);  // AddressOfEntryPoint
    PutU32(image, opt + 20, baseOfCode);
    // Both branches fill bytes 24 to 31: one 8-byte image base, or BaseOfData and a 4-byte image
    // base. That is why the fields from 32 up to the stack sizes share their offsets.
    if (m_pe32Plus) {
        PutU64(image, opt + 24, 0x140000000ull);
    } else {
        PutU32(image, opt + 24, baseOfData);
        PutU32(image, opt + 28, 0x400000);
    }
    PutU32(image, opt + 32, kSectionAlignment);
    PutU32(image, opt + 36, kFileAlignment);
    PutU16(image, opt + 40, 6);  // operating system version
    PutU16(image, opt + 48, 6);  // subsystem version
    PutU32(image, opt + 56, sizeOfImage);
    PutU32(image, opt + 60, sizeOfHeaders);
    PutU32(image, opt + 64, m_checkSum);
    PutU16(image, opt + 68, m_subsystem);
    if (m_pe32Plus) {
        PutU64(image, opt + 72, 0x100000);  // stack reserve
        PutU64(image, opt + 80, 0x1000);    // stack commit
        PutU64(image, opt + 88, 0x100000);  // heap reserve
        PutU64(image, opt + 96, 0x1000);    // heap commit
    } else {
        PutU32(image, opt + 72, 0x100000);
        PutU32(image, opt + 76, 0x1000);
        PutU32(image, opt + 80, 0x100000);
        PutU32(image, opt + 84, 0x1000);
    }
    // The count stands directly before the first directory, at 92 for PE32 and 108 for PE32+.
    PutU32(image, opt + dirOffset - 4, m_numberOfRvaAndSizes);

    // Overlay, then the table.
    PutBytes(image, image.size(), m_overlay);
    uint32_t tableOffset = 0;
    uint32_t tableSize = 0;
    if (m_appendedTable) {
        // The table starts on an 8-byte boundary, so padding goes in before the offset is taken:
        // an image of 1029 bytes gets its table at 1032.
        image.resize(AlignUp(image.size(), 8), 0);
        tableOffset = static_cast<uint32_t>(image.size());
        tableSize = static_cast<uint32_t>(m_appendedTable->size());
        PutBytes(image, image.size(), *m_appendedTable);
    }
    if (m_placedTable) {
        tableOffset = m_placedTable->first;
        tableSize = static_cast<uint32_t>(m_placedTable->second.size());
        PutBytes(image, tableOffset, m_placedTable->second);
    }
    // Comes last so that it beats both tables. Only the directory entry and the reported offsets
    // change; table bytes stay where they were written.
    if (m_entry) {
        tableOffset = m_entry->first;
        tableSize = m_entry->second;
    }
    const size_t entry = opt + dirOffset + kSecurityEntryIndex * 8;
    PutU32(image, entry, tableOffset);
    PutU32(image, entry + 4, tableSize);

    // Cuts only after all fields are written, so the headers keep describing the full image. A
    // size beyond the end changes nothing.
    if (m_truncate && image.size() > *m_truncate)
        image.resize(*m_truncate);

    at.ok = true;
    at.peOffset = m_peOffset;
    at.machine = pe + 4;
    at.pointerToSymbolTable = pe + 12;
    at.optionalHeader = opt;
    // Reports the layout used, even when Magic wrote a different value.
    at.pe32Plus = m_pe32Plus;
    at.checkSum = opt + 64;
    at.securityEntry = entry;
    at.sectionTable = sectionTable;
    at.sizeOfHeaders = sizeOfHeaders;
    at.certTable = tableOffset;
    at.certTableSize = tableSize;
    at.fileSize = image.size();
    if (offsets != nullptr)
        *offsets = at;
    return image;
}

std::string PeBuilder::BuildTemp(const std::string &hint, PeOffsets *offsets) const
{
    return WriteTemp(hint, Build(offsets));
}

// The length field counts header and blob but not the padding: a 13-byte blob gives length 21 in a
// table of 24 bytes.
Bytes WinCertificate(const Bytes &pkcs7, uint16_t revision, uint16_t certificateType)
{
    Bytes table;
    PutU32(table, 0, static_cast<uint32_t>(8 + pkcs7.size()));
    PutU16(table, 4, revision);
    PutU16(table, 6, certificateType);
    PutBytes(table, 8, pkcs7);
    table.resize(AlignUp(table.size(), 8), 0);
    return table;
}

PeOffsets FindPeOffsets(const Bytes &image)
{
    PeOffsets at;
    at.fileSize = image.size();
    if (image.size() < 0x40)
        return at;
    const size_t pe = GetU32(image, 0x3C);
    const size_t opt = pe + 4 + kCoffSize;
    // The magic must be readable, since it decides where the directories lie.
    if (opt + 2 > image.size())
        return at;
    at.peOffset = static_cast<uint32_t>(pe);
    at.machine = pe + 4;
    at.pointerToSymbolTable = pe + 12;
    at.optionalHeader = opt;
    at.pe32Plus = GetU16(image, opt) == kPe32PlusMagic;
    at.checkSum = opt + 64;
    at.securityEntry = opt + (at.pe32Plus ? kPe32PlusDirOffset : kPe32DirOffset) + kSecurityEntryIndex * 8;
    // Uses the header size stored in the image, as other tools may write a size different from
    // Build's.
    at.sectionTable = opt + GetU16(image, pe + 20);
    at.sizeOfHeaders = GetU32(image, opt + 60);
    // Starting from the headers gives an image without raw data a sensible end, and the maximum
    // below copes with sections whose data is not in table order.
    at.sectionsEnd = at.sizeOfHeaders;
    const size_t count = GetU16(image, pe + 6);
    for (size_t i = 0; i < count; ++i) {
        const size_t h = at.sectionTable + i * kSectionHeaderSize;
        // A section table cut off by the end of the file ends the walk, keeping what was found so
        // far.
        if (h + kSectionHeaderSize > image.size())
            break;
        const size_t rawSize = GetU32(image, h + 16);
        const size_t rawPointer = GetU32(image, h + 20);
        if (rawSize != 0)
            at.sectionsEnd = std::max(at.sectionsEnd, rawPointer + rawSize);
    }
    // The offsets found so far are returned, but ok is set only once the whole directory entry can
    // be read.
    if (at.securityEntry + 8 > image.size())
        return at;
    at.certTable = GetU32(image, at.securityEntry);
    at.certTableSize = GetU32(image, at.securityEntry + 4);
    at.ok = true;
    return at;
}

// Works on a copy and appends behind everything already there. A table from an earlier signature
// stays in the bytes, but the entry now names the new one. When the offsets cannot be found, the
// test is marked failed and the image comes back unchanged.
Bytes AttachSignature(const Bytes &image, const Bytes &pkcs7, PeOffsets *offsets)
{
    PeOffsets at = FindPeOffsets(image);
    EXPECT_TRUE(at.ok) << "AttachSignature: not a PE image";
    Bytes out = image;
    if (!at.ok) {
        if (offsets != nullptr)
            *offsets = at;
        return out;
    }
    out.resize(AlignUp(out.size(), 8), 0);
    const Bytes table = WinCertificate(pkcs7);
    // Read after padding and before the append, when the size is exactly where the table will
    // start.
    at.certTable = static_cast<uint32_t>(out.size());
    at.certTableSize = static_cast<uint32_t>(table.size());
    PutBytes(out, out.size(), table);
    PutU32(out, at.securityEntry, at.certTable);
    PutU32(out, at.securityEntry + 4, at.certTableSize);
    at.fileSize = out.size();
    if (offsets != nullptr)
        *offsets = at;
    return out;
}

}  // namespace quarnel::test
