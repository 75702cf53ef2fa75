// asn1.cpp: the DER element tree, its decoder, the dotted text of object
// identifiers and DER re-encoding.
#include "quarnel.h"
