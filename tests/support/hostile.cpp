// SPDX-License-Identifier: Apache-2.0
// hostile.cpp: hostile inputs for the memory tests and measurements.
#include "hostile.h"

#include <algorithm>

#include "authenticode.h"
#include "der.h"
#include "pe_builder.h"

namespace quarnel::test::hostile {

namespace {

// Produces PE images whose signature blobs are very deep, very large or very numerous in elements.
// NestedSequences and FlatElements make raw DER; ImageWithBlob attaches such bytes directly, while
// the Signed functions go through authenticode::SignImage with the options set up here. All of
// them start from the same kind of PE32+ test image.
authenticode::SignOptions Options(const pki::Chain &chain)
{
    authenticode::SignOptions o;
    o.certificates = {chain.leaf, chain.intermediate, chain.root};
    return o;
}

Bytes Image() { return authenticode::TestImage(authenticode::Layout::kPe32Plus); }

}  // namespace

Bytes NestedSequences(size_t depth, size_t payload)
{
    // Headers from the inside out: each wraps what is inside it.
    std::vector<Bytes> headers;
    // inner is the full size of what the next header must wrap. Depth 2 and payload 3 give 04 03
    // (5 bytes in all), then 30 05 (7), then 30 07 (9).
    size_t inner = payload;
    Bytes octetHeader = der::Length(payload);
    octetHeader.insert(octetHeader.begin(), 0x04);
    inner += octetHeader.size();
    for (size_t i = 0; i < depth; ++i) {
        Bytes h = der::Length(inner);
        h.insert(h.begin(), 0x30);
        inner += h.size();
        headers.push_back(std::move(h));
    }
    Bytes out;
    out.reserve(inner);
    // Headers were made innermost first, so they are written in reverse; the payload is then the
    // fill that brings out to its final size.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        out.insert(out.end(), it->begin(), it->end());
    out.insert(out.end(), octetHeader.begin(), octetHeader.end());
    out.resize(inner, 0x5A);
    return out;
}

Bytes FlatElements(size_t count)
{
    // The zero fill already supplies the second byte of each NULL, so only the 05 tags are
    // written. Count 3 gives 30 06 05 00 05 00 05 00.
    const Bytes length = der::Length(2 * count);
    Bytes out(1 + length.size() + 2 * count, 0x00);
    out[0] = 0x30;
    std::copy(length.begin(), length.end(), out.begin() + 1);
    for (size_t i = 1 + length.size(); i < out.size(); i += 2)
        out[i] = 0x05;
    return out;
}

Bytes ImageWithBlob(const Bytes &blob) { return AttachSignature(Image(), blob); }

Bytes SignedWithUnauthenticatedAttribute(const pki::Chain &chain, size_t depth, size_t payload)
{
    authenticode::SignOptions o = Options(chain);
    const Bytes value = NestedSequences(depth, payload);
    Bytes attribute = der::Cat({der::Oid("1.3.6.1.4.1.311.2.4.1"), der::Tlv(0x31, value)});
    o.unauthenticatedAttributes.push_back(der::Tlv(0x30, attribute));
    return authenticode::SignImage(Image(), chain.leaf, o);
}

Bytes SignedWithAuthenticatedAttributes(const pki::Chain &chain, size_t count)
{
    authenticode::SignOptions o = Options(chain);
    // Encodes as 30 06 06 02 2A 03 31 00, so count attributes add 8 * count bytes of content.
    const Bytes attribute = der::Seq({der::Oid("1.2.3"), der::Set({})});
    o.extraAttributes.assign(count, attribute);
    return authenticode::SignImage(Image(), chain.leaf, o);
}

Bytes Signed(const pki::Chain &chain) { return authenticode::SignImage(Image(), chain.leaf, Options(chain)); }

}  // namespace quarnel::test::hostile
