/*
 * Tests the interned string objects: fromLiteral hands back one string per literal address and
 * keeps one reference to it in its table. copyText copies only texts that fit 24 bytes with their
 * terminator, and only into a big enough buffer. The delay's Filter Type property gives each
 * caller an extra reference to that same table-held string, and the parameter display takes and
 * releases one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "delay/cfstring.h"
#include "delay/qvzellotap.h"

namespace {
// A minimal host that answers the version query with 2400 and every other opcode with 0, which is
// enough to build the effect.
VstIntPtr host(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}
}  // namespace

TEST(CFString, OneStringPerLiteralHeldByTheTable) {
  static const char kLiteral[] = "interned";
  static const char kSameText[] = "interned";
  CFString* a = CFString::fromLiteral(kLiteral);
  ASSERT_NE(a, nullptr);
  // A second lookup of the same address returns the same object without adding a reference, so the
  // count stays at the table's own 1.
  EXPECT_EQ(CFString::fromLiteral(kLiteral), a);
  EXPECT_EQ(a->retainCount(), 1);
  EXPECT_EQ(a->text(), "interned");
  // The table keys on the literal's address, not its text.
  EXPECT_NE(CFString::fromLiteral(kSameText), a);
  // A null literal yields no string rather than an entry.
  EXPECT_EQ(CFString::fromLiteral(nullptr), nullptr);

  a->retain();
  a->retain();
  EXPECT_EQ(a->retainCount(), 3);
  a->release();
  a->release();
  EXPECT_EQ(a->retainCount(), 1);
  // After the releases the table's reference remains, so the string survives and is found again.
  EXPECT_EQ(CFString::fromLiteral(kLiteral), a);
}

TEST(CFString, CopiesOnlyWhatFitsTwentyFourBytes) {
  static const char k23[] = "abcdefghijklmnopqrstuvw";   // 23 characters
  static const char k24[] = "abcdefghijklmnopqrstuvwx";  // 24 characters
  char buf[64];
  // Filling the buffer with 'z' shows whether a failed copy wrote anything at all.
  std::memset(buf, 'z', sizeof buf);
  EXPECT_TRUE(CFString::fromLiteral(k23)->copyText(buf, sizeof buf));
  EXPECT_STREQ(buf, k23);
  std::memset(buf, 'z', sizeof buf);
  // 24 characters plus the terminator need 25 bytes, one more than fits, so the copy fails and
  // leaves the buffer untouched.
  EXPECT_FALSE(CFString::fromLiteral(k24)->copyText(buf, sizeof buf));
  EXPECT_EQ(buf[0], 'z');
  EXPECT_FALSE(CFString::fromLiteral(k23)->copyText(buf, 10)) << "nor more than the caller's buffer";
  EXPECT_FALSE(CFString::fromLiteral(k23)->copyText(nullptr, 64));
}

TEST(CFString, FilterTypeDisplayHandsOutOneSharedString) {
  QvZellotap fx(host);
  // 0.25 of the Filter Type range 0 to 4 is plain type 1.
  fx.setParameter(kParamFilterType, 0.25f);  // "Low"
  QvParameterStringFromValue request{kParamFilterType, nullptr, nullptr};
  ASSERT_EQ(fx.GetProperty(kQvPropertyParameterStringFromValue, 0, 0, &request), kQvNoErr);
  CFString* low = request.outString;
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(low->text(), "Low");
  EXPECT_EQ(low->retainCount(), 2) << "the table's reference and the caller's";
  // Drops the caller's reference that GetProperty added, leaving only the table's.
  low->release();

  char text[64];
  // Two rounds show that each display releases the reference it takes, so the count does not
  // climb.
  for (int round = 0; round < 2; ++round) {
    fx.getParameterDisplay(kParamFilterType, text);
    EXPECT_STREQ(text, "Low");
    EXPECT_EQ(low->retainCount(), 1) << "round " << round;
  }
  QvParameterStringFromValue again{kParamFilterType, nullptr, nullptr};
  fx.GetProperty(kQvPropertyParameterStringFromValue, 0, 0, &again);
  EXPECT_EQ(again.outString, low);
  // The property call handed out the same interned object with one added reference, released here
  // to restore the count.
  again.outString->release();
}
