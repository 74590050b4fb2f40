// What the module registers itself as, and the property list agreeing with it:
// the same on every system the module is built for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

namespace expected {

// QN Vresk's registration, as the host receives it.
template <class Registered>
void vreskRegistration(const Registered& r) {
    EXPECT_EQ(r.displayName, "QN Vresk");
    EXPECT_EQ(r.matchName, "QN Vresk");
    EXPECT_EQ(r.category, "Distort");
    EXPECT_EQ(r.entryName, "MainEntry");
    EXPECT_EQ(r.kind, 0x65464B54);
    EXPECT_EQ(r.versionA, 13);
    EXPECT_EQ(r.versionB, 28);
}

// The property list's identity says what the registration says.
template <class Identity, class Registered>
void identityAgrees(const Identity& id, const Registered& r) {
    EXPECT_EQ(id.displayName, r.displayName);
    EXPECT_EQ(id.matchName, r.matchName);
    EXPECT_EQ(id.category, r.category);
    EXPECT_EQ(id.entryPoint, r.entryName);
    EXPECT_EQ(int32_t(id.kind), r.kind);
    EXPECT_EQ(id.versionA, r.versionA);
    EXPECT_EQ(id.versionB, r.versionB);
    EXPECT_EQ(id.supportUrl, r.supportUrl);
}

} // namespace expected
