// Fixed Ed25519 keys for the tests: the same seed always gives the same pair.
#pragma once

#include <sodium.h>

#include <memory>

#include "cryp/cryp.h"

namespace tavmira::user::testkeys {

inline std::shared_ptr<cryp::SodiumKeyPair> FixedKey(uint8_t n) {
  if (sodium_init() < 0) return nullptr;
  unsigned char seed[crypto_sign_SEEDBYTES];
  for (size_t i = 0; i < sizeof seed; ++i) seed[i] = uint8_t(n + i);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  auto kp = std::make_shared<cryp::SodiumKeyPair>();
  kp->Pk.assign(pk, pk + sizeof pk);
  kp->Sk.assign(sk, sk + sizeof sk);
  return kp;
}

}  // namespace tavmira::user::testkeys
