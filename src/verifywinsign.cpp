// verifywinsign.cpp: the verification driver: the entry point, the reader of
// the PE certificate table, the walk over the PKCS #7 SignedData, and the
// signer, publisher, chain and root checks.
#include "quarnel.h"

// ---- PE certificate-table reader ----

// ---- SignedData walk, signer and chain checks, entry point ----
