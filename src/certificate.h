/* SPDX-License-Identifier: Apache-2.0 */
// certificate.h: what the driver adds to the certificate records: a policy's
// anchor is parsed like an embedded certificate, but its own signature is
// never checked, so a signature algorithm the library does not verify is
// only traced for it, not reported as an error.
#pragma once

#include "quarnel.h"

namespace quarnel {

// AddCertificate as exported; |nUnknownAlgorithmPriority| is the priority of
// the record for a signature algorithm without a digest (2 for embedded
// certificates, 9 for anchors).
int32_t AddCertificate(X509Collection *pCollection, ASN *pCertASN, uint32_t index, int nUnknownAlgorithmPriority);

}  // namespace quarnel
