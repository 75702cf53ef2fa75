// hashutils.cpp: the digest selector and buffer digests, the Authenticode
// image digest, the whole-file MD5, the authenticated-attributes digest, the
// RSA check of one certificate link and the trusted thumbprints.
#include "quarnel.h"

// ---- Hash types, buffer digests, image digest, attributes digest ----

// ---- RSA link check and trusted roots ----
