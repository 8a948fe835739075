// install_record_fixture.h: the installed record of a custom installation of the Linux profile,
// which the record check accepts: for tests that lay out a pack by hand.
#pragma once

#include <string>

namespace velmora::managed_pdf2zh::testing_support {

inline std::string valid_custom_install_record() {
  return R"({"schemaVersion":2,"profileId":"linux-x64-pdf2zh","packFilename":"velmora-pdf2zh-linux-x64.tar.gz",)"
         R"("sha256":")" +
         std::string(64, 'a') +
         R"(","unpackedSizeBytes":1,"fileCount":1,"customPack":true,)"
         R"("engineCapabilitySchemaVersion":1,"engineContractVersion":2,"engineRevision":1,"capabilities":)"
         R"(["authoritative-render-slots","durable-layout-cache","partial-page-accounting","reusable-prepared-run"]})";
}

}  // namespace velmora::managed_pdf2zh::testing_support
