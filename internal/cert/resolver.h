// The key resolver that every JWS verification of the daemon uses: every DID of the system is a
// did:key DID that carries its Ed25519 key, so the key is decoded from the kid itself, with no
// directory, network look-up or cache. A signature verified this way proves only that the
// holder of the key named by the DID signed; each caller decides whether that DID is the one it
// expects. Stateless; safe for concurrent use.
#pragma once

#include "jws/jws.h"

namespace velk::cert {

// A resolver returning identity::DIDToPublicKey(kid), its errors passed on unchanged (the
// verification then reports "jws: resolve key: <error>").
jws::KeyResolverFunc DIDKeyResolver();

}  // namespace velk::cert
