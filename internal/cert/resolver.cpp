#include "internal/cert/resolver.h"

#include "internal/identity/identity.h"

namespace velk::cert {

jws::KeyResolverFunc DIDKeyResolver() {
  return jws::KeyResolverFunc([](std::string_view kid) { return identity::DIDToPublicKey(kid); });
}

}  // namespace velk::cert
