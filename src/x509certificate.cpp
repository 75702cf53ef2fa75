// x509certificate.cpp: certificate records and their collection, the text
// form of distinguished names, and the child accessor of the DER tree.
#include "quarnel.h"

ASN *GetPointerForIndex(const ASN *pParent, int32_t index)
{
    if (pParent == nullptr)
        return nullptr;
    const ASNNode *node = pParent->m_pHead;
    for (int32_t i = 0; node != nullptr && i < index; ++i)
        node = node->next;
    return node != nullptr ? node->oASN : nullptr;
}
