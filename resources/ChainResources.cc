// The CA chain documents and the lists of withdrawn CA certificates, from the
// deployment data folder chosen at configure time.
#include <array>

#include "resources/ChainIds.h"
#include "resources/Resources.h"

// Each span holds one document's bytes. The signing ids 104 and 105 reuse the RSA production and
// test spans of the enrollment ids 208 and 210, which the test checks byte for byte.
extern const std::span<const uint8_t> kChainRsaProductionXml;
extern const std::span<const uint8_t> kChainRsaTestXml;
extern const std::span<const uint8_t> kChainSm2ProductionXml;
extern const std::span<const uint8_t> kChainSm2TestXml;
extern const std::span<const uint8_t> kDiscardRsaList;
extern const std::span<const uint8_t> kDiscardSm2List;

namespace venk::res {

// All four chains and both withdrawn lists; the array is a function-local static, so the span
// stays valid for the whole run.
std::span<const RESOURCE_DATA> EnrollmentChainData() {
  static const std::array<RESOURCE_DATA, 6> data = {{
      {kChainResourceType, kChainRsaProduction, LANG_NEUTRAL_DEFAULT, kChainRsaProductionXml},
      {kChainResourceType, kChainSm2Production, LANG_NEUTRAL_DEFAULT, kChainSm2ProductionXml},
      {kChainResourceType, kChainRsaTest, LANG_NEUTRAL_DEFAULT, kChainRsaTestXml},
      {kChainResourceType, kChainSm2Test, LANG_NEUTRAL_DEFAULT, kChainSm2TestXml},
      {kDiscardListType, kDiscardListRsa, LANG_NEUTRAL_DEFAULT, kDiscardRsaList},
      {kDiscardListType, kDiscardListSm2, LANG_NEUTRAL_DEFAULT, kDiscardSm2List},
  }};
  return data;
}

// Holds only the two RSA chains, under their own ids, yet carries both withdrawn lists, SM2
// included.
std::span<const RESOURCE_DATA> SigningChainData() {
  static const std::array<RESOURCE_DATA, 4> data = {{
      {kChainResourceType, kSigningChainRsaProduction, LANG_NEUTRAL_DEFAULT,
       kChainRsaProductionXml},
      {kChainResourceType, kSigningChainRsaTest, LANG_NEUTRAL_DEFAULT, kChainRsaTestXml},
      {kDiscardListType, kDiscardListRsa, LANG_NEUTRAL_DEFAULT, kDiscardRsaList},
      {kDiscardListType, kDiscardListSm2, LANG_NEUTRAL_DEFAULT, kDiscardSm2List},
  }};
  return data;
}

}  // namespace venk::res
