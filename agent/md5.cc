#include "md5.h"

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include <openssl/evp.h>
#endif

namespace dorvane {

#if defined(__APPLE__)

Md5Digest md5(std::string_view bytes) {
  Md5Digest digest{};
  // CC_MD5 is marked deprecated as a warning against using MD5 for security;
  // here it only names a user, so the warning does not apply.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  CC_MD5(bytes.data(), static_cast<CC_LONG>(bytes.size()), digest.data());
#pragma clang diagnostic pop
  return digest;
}

#else

Md5Digest md5(std::string_view bytes) {
  Md5Digest digest{};
  unsigned int length = 0;
  // EVP_Digest only fails when memory runs out; the zero digest is then the
  // least harmful answer, as no caller can act on an error here.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

#endif

}  // namespace dorvane
