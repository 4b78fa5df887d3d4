// Every slot of the function table starts as a trap that names its slot, so that a native using a
// JNI function the fake does not implement stops at once instead of running on wrong answers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "fake_jvm_internal.h"

namespace fakejni {
namespace {

// Generated from jni.h at configure time, in table order.
constexpr const char* kSlotNames[] = {
#include "jni_slot_names.inc"
};

constexpr size_t kSlotCount = sizeof(JNINativeInterface_) / sizeof(void*);
static_assert(sizeof(JNINativeInterface_) % sizeof(void*) == 0, "the table is all pointers");
static_assert(std::size(kSlotNames) == kSlotCount, "slot names out of step with jni.h");

using Trap = void (*)();

template <size_t Slot>
[[noreturn]] void trap() {
  std::fprintf(stderr, "fakejni: JNI function #%zu %s is not implemented by the fake JNIEnv\n",
               Slot, kSlotNames[Slot]);
  std::abort();
}

template <size_t... Slots>
void fillSlots(JNINativeInterface_& table, std::index_sequence<Slots...>) {
  const Trap traps[] = {&trap<Slots>...};
  static_assert(sizeof traps == sizeof table, "one trap per slot");
  std::memcpy(static_cast<void*>(&table), traps, sizeof traps);
}

}  // namespace

void fillWithTraps(JNINativeInterface_& table) {
  fillSlots(table, std::make_index_sequence<kSlotCount>());
}

const char* jniSlotName(size_t slot) { return slot < kSlotCount ? kSlotNames[slot] : nullptr; }

}  // namespace fakejni
