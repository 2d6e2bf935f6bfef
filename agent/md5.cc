#include "md5.h"

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
// The one-shot MD5() is marked deprecated in OpenSSL 3 in favour of EVP,
// but EVP's first use loads the provider machinery: over a megabyte of
// resident memory for the sake of one digest per poll cycle.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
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
  MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

#endif

}  // namespace dorvane
