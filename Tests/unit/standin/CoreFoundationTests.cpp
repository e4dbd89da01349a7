// The stand-in's CoreFoundation: reference counting as the real one does it, with releases of dead
// objects counted instead of crashing, and the values of strings, numbers, data and dictionaries.
#include <CoreFoundation/CoreFoundation.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "StandInFixture.hpp"

namespace {

using standintest::StandIn;

struct Creation {
  const char* name;
  std::function<CFTypeRef()> create;
  CFTypeID (*typeID)();
};

// Built once on first call and returned by reference, so each test loops over the same four
// entries; every call to create makes a new object that the caller must release.
const std::vector<Creation>& creations() {
  static const std::vector<Creation> list = {
      {"string", [] { return CFTypeRef(CFStringCreateWithCString(nullptr, "PMU tdie1", kCFStringEncodingUTF8)); },
       CFStringGetTypeID},
      {"number",
       [] {
         std::int64_t value = 42;
         return CFTypeRef(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
       },
       CFNumberGetTypeID},
      {"data",
       [] {
         const std::uint8_t bytes[] = {1, 2, 3};
         return CFTypeRef(CFDataCreate(nullptr, bytes, 3));
       },
       CFDataGetTypeID},
      {"dictionary",
       [] {
         return CFTypeRef(
             CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
       },
       CFDictionaryGetTypeID},
  };
  return list;
}

TEST_F(StandIn, CreateHandsOutOneReferenceAndTheLastReleaseEndsTheObject) {
  for (const Creation& c : creations()) {
    SCOPED_TRACE(c.name);
    // The counters restart for each entry, so the live count of 1 below is this object alone.
    standin::resetInspection();
    CFTypeRef object = c.create();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(CFGetTypeID(object), c.typeID());
    EXPECT_EQ(CFGetRetainCount(object), 1);
    EXPECT_EQ(standin::liveObjectCount(), 1U);
    // CFRetain returns the pointer it was given and raises the count from 1 to 2.
    EXPECT_EQ(CFRetain(object), object);
    EXPECT_EQ(CFGetRetainCount(object), 2);
    CFRelease(object);
    // After one of the two releases the object must still be live; only the release that takes the
    // count to zero ends it.
    EXPECT_EQ(standin::liveObjectCount(), 1U);
    CFRelease(object);
    expectBalanced();
  }
}

TEST_F(StandIn, ReleasingADeadObjectIsCountedNotFatal) {
  for (const Creation& c : creations()) {
    SCOPED_TRACE(c.name);
    // Clears the over-release and dead-use counts from the previous entry, so the expected totals
    // below hold for each kind on its own.
    standin::resetInspection();
    CFTypeRef object = c.create();
    CFRelease(object);
    CFRelease(object);
    EXPECT_EQ(standin::overReleaseCount(), 1U);
    EXPECT_EQ(CFGetTypeID(object), 0U);  // a read after the end is a dead use
    // Touching the ended object does not crash either: CFEqual reports false even against itself,
    // and such touches add to the dead-use count checked next.
    EXPECT_FALSE(CFEqual(object, object));
    EXPECT_EQ(standin::deadUseCount(), 3U);
    EXPECT_EQ(standin::liveObjectCount(), 0U);
  }
  // Clears what the loop left in the counters, so the null release below is measured alone.
  standin::resetInspection();
  // Releasing null is counted as an over-release, the same as releasing an ended object.
  CFRelease(nullptr);
  EXPECT_EQ(standin::overReleaseCount(), 1U);
}

TEST_F(StandIn, ConstantStringsAndBooleansAreImmortalAndUncounted) {
  CFStringRef constant = CFSTR("HIDIdleTime");
  // The same literal yields the same pointer, so constants compare equal by address.
  EXPECT_EQ(constant, CFSTR("HIDIdleTime"));
  // Releasing a constant string or a boolean any number of times neither ends it nor counts as an
  // over-release, as expectBalanced below confirms.
  CFRelease(constant);
  CFRelease(constant);
  CFRelease(kCFBooleanTrue);
  EXPECT_EQ(CFGetTypeID(constant), CFStringGetTypeID());
  EXPECT_EQ(CFGetTypeID(kCFBooleanFalse), CFBooleanGetTypeID());
  EXPECT_STREQ(CFStringGetCStringPtr(constant, kCFStringEncodingUTF8), "HIDIdleTime");
  expectBalanced();
}

TEST_F(StandIn, ObjectsAliveBeforeAResetAreNotCountedButStillReleaseNormally) {
  CFStringRef early = CFStringCreateWithCString(nullptr, "early", kCFStringEncodingUTF8);
  // The string was created before the reset, so the live count excludes it, and its release
  // afterwards must not register as an over-release.
  standin::resetInspection();
  EXPECT_EQ(standin::liveObjectCount(), 0U);
  CFRelease(early);
  expectBalanced();
}

TEST_F(StandIn, DictionaryHoldsItsOwnReferencesToKeysAndValues) {
  CFMutableDictionaryRef dictionary =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  std::int64_t page = 0xFF00;
  std::int64_t other = 5;
  CFNumberRef first = CFNumberCreate(nullptr, kCFNumberSInt64Type, &page);
  CFNumberRef second = CFNumberCreate(nullptr, kCFNumberSInt64Type, &other);
  CFStringRef key = CFStringCreateWithCString(nullptr, "PrimaryUsagePage", kCFStringEncodingUTF8);
  CFDictionarySetValue(dictionary, key, first);
  // Dropping the test's references right after insertion is safe because the dictionary retained
  // both key and value when the entry was set.
  CFRelease(key);
  CFRelease(first);
  EXPECT_EQ(standin::liveObjectCount(), 4U);  // dictionary, key, first value, second value
  // An equal key from elsewhere finds and replaces the entry; the old value is let go.
  CFDictionarySetValue(dictionary, CFSTR("PrimaryUsagePage"), second);
  CFRelease(second);
  EXPECT_EQ(CFDictionaryGetCount(dictionary), 1);
  EXPECT_EQ(CFDictionaryGetValue(dictionary, CFSTR("PrimaryUsagePage")), second);
  // A lookup with a key that was never stored gives null.
  EXPECT_EQ(CFDictionaryGetValue(dictionary, CFSTR("PrimaryUsage")), nullptr);
  // Three remain: the dictionary, second and the original key, which the entry keeps because the
  // constant key used for the replacement is not counted; first ended when the dictionary let it
  // go.
  EXPECT_EQ(standin::liveObjectCount(), 3U);
  CFRelease(dictionary);
  expectBalanced();
}

TEST_F(StandIn, NumbersConvertAndReportWhetherTheConversionWasExact) {
  // integral chooses whether the number is stored as int64 or double, asked is the type read back,
  // expected is what the output must hold afterwards and exact is the expected result of
  // CFNumberGetValue.
  struct Case {
    const char* name;
    bool integral;
    std::int64_t integer;
    double real;
    CFNumberType asked;
    double expected;
    bool exact;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Inexact conversions still write a value: out of range saturates (90e9 as int32 gives
  // 2147483647, -1e300 as int64 gives the lowest int64), fractions truncate toward zero (-2.5
  // gives -2) and NaN gives 0, each returning false.
  const std::vector<Case> cases = {
      {"int64 as int64", true, 90'000'000'000, 0, kCFNumberSInt64Type, 90e9, true},
      {"int64 as double", true, 90'000'000'000, 0, kCFNumberDoubleType, 90e9, true},
      {"int64 too big for int32", true, 90'000'000'000, 0, kCFNumberSInt32Type, 2147483647, false},
      {"double as double", false, 0, 1.5, kCFNumberDoubleType, 1.5, true},
      {"fraction as int64", false, 0, 1.5, kCFNumberSInt64Type, 1, false},
      {"negative fraction as int32", false, 0, -2.5, kCFNumberSInt32Type, -2, false},
      {"NaN as int64", false, 0, nan, kCFNumberSInt64Type, 0, false},
      {"huge as int32", false, 0, 1e300, kCFNumberSInt32Type, 2147483647, false},
      {"minus huge as int64", false, 0, -1e300, kCFNumberSInt64Type, -9223372036854775807.0 - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFNumberRef number = c.integral ? CFNumberCreate(nullptr, kCFNumberSInt64Type, &c.integer)
                                    : CFNumberCreate(nullptr, kCFNumberDoubleType, &c.real);
    double got = 0;
    Boolean exact = 0;
    if (c.asked == kCFNumberSInt32Type) {
      // Starts at 7, which matches no expected value in the table, so a call that left the output
      // untouched fails.
      std::int32_t value = 7;
      exact = CFNumberGetValue(number, c.asked, &value);
      got = value;
    } else if (c.asked == kCFNumberSInt64Type) {
      std::int64_t value = 7;
      exact = CFNumberGetValue(number, c.asked, &value);
      got = static_cast<double>(value);
    } else {
      // For a double the call writes straight into got.
      exact = CFNumberGetValue(number, c.asked, &got);
    }
    EXPECT_EQ(exact != 0, c.exact);
    EXPECT_EQ(got, c.expected);
    CFRelease(number);
  }
  expectBalanced();
}

TEST_F(StandIn, StringsCopyOutOnlyIntoABufferWithRoomForTheTerminator) {
  CFStringRef text = CFStringCreateWithCString(nullptr, "Battery Power", kCFStringEncodingUTF8);
  EXPECT_EQ(CFStringGetLength(text), 13);
  char buffer[14];
  std::memset(buffer, 'x', sizeof buffer);
  // Thirteen bytes for thirteen characters leave no room for the terminator, so the copy is
  // refused, and the 'x' still at index 12 shows the last byte was not written.
  EXPECT_FALSE(CFStringGetCString(text, buffer, 13, kCFStringEncodingUTF8));
  EXPECT_EQ(buffer[12], 'x');
  EXPECT_TRUE(CFStringGetCString(text, buffer, 14, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "Battery Power");
  CFStringRef accented = CFStringCreateWithCString(nullptr, "d\xC3\xA9j\xC3\xA0", kCFStringEncodingUTF8);
  EXPECT_EQ(CFStringGetLength(accented), 4);  // UTF-16 units, not bytes
  // The four units of accented took six UTF-8 bytes, so the maximum reported for 4 units must
  // cover at least that.
  EXPECT_GE(CFStringGetMaximumSizeForEncoding(4, kCFStringEncodingUTF8), 6);
  EXPECT_TRUE(CFEqual(text, CFSTR("Battery Power")));
  // The comparison is case-sensitive.
  EXPECT_FALSE(CFEqual(text, CFSTR("battery power")));
  CFRelease(text);
  CFRelease(accented);
  expectBalanced();
}

TEST_F(StandIn, DataKeepsItsOwnCopyOfTheBytes) {
  std::uint8_t bytes[] = {0x00, 0x94, 0x35, 0x77};
  CFDataRef data = CFDataCreate(nullptr, bytes, 4);
  // Changing the source after creation must not show through, because the data object holds its
  // own copy.
  bytes[1] = 0;
  EXPECT_EQ(CFDataGetLength(data), 4);
  EXPECT_EQ(CFDataGetBytePtr(data)[1], 0x94);
  CFRelease(data);
  expectBalanced();
}

}  // namespace
