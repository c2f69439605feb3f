// Ids of the CA chain maintenance data compiled into the deliverables: the chain
// documents (type "CERTIFICATE") and the lists of withdrawn CA certificates.
#pragma once

#include "platform/types.h"

namespace venk::res {
inline constexpr char kChainResourceType[] = "CERTIFICATE";
inline constexpr UINT kSigningChainRsaProduction = 104;
inline constexpr UINT kSigningChainRsaTest = 105;
inline constexpr UINT kChainRsaProduction = 208;
inline constexpr UINT kChainSm2Production = 209;
inline constexpr UINT kChainRsaTest = 210;
inline constexpr UINT kChainSm2Test = 211;

inline constexpr char kDiscardListType[] = "DISCARDLIST";
inline constexpr UINT kDiscardListRsa = 1;
inline constexpr UINT kDiscardListSm2 = 2;
}  // namespace venk::res
