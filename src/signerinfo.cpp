// signerinfo.cpp: the signer information of a SignedData.
#include "quarnel.h"
