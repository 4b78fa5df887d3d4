// tw_idevice_get_device_list when memory runs out at each of its allocations. This executable is
// linked with --wrap=realloc,--wrap=strndup,--wrap=free, so the calls that the natives' objects
// make come here; only the test thread's calls while armed are counted and failed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "device/device_list.h"
#include "support/virtual_device.h"

extern "C" {
void* __real_realloc(void* block, size_t size);
char* __real_strndup(const char* text, size_t size);
void __real_free(void* block);
void* __wrap_realloc(void* block, size_t size);
char* __wrap_strndup(const char* text, size_t size);
void __wrap_free(void* block);
}

namespace {

thread_local bool armed = false;
thread_local int allocations = 0;
thread_local int failAt = 0;

// Blocks handed out while armed and not yet freed, whichever thread frees them.
std::mutex liveMutex;
std::set<void*> live;

bool nextAllocationFails() { return armed && ++allocations == failAt; }

void track(void* before, void* after) {
  std::lock_guard<std::mutex> lock(liveMutex);
  if (before && after) live.erase(before);
  if (after && armed) live.insert(after);
}

size_t liveBlocks() {
  std::lock_guard<std::mutex> lock(liveMutex);
  return live.size();
}

struct Armed {
  explicit Armed(int failing) {
    allocations = 0;
    failAt = failing;
    armed = true;
  }
  ~Armed() { armed = false; }
};

}  // namespace

extern "C" void* __wrap_realloc(void* block, size_t size) {
  if (nextAllocationFails()) return nullptr;
  void* grown = __real_realloc(block, size);
  track(block, grown);
  return grown;
}

extern "C" char* __wrap_strndup(const char* text, size_t size) {
  if (nextAllocationFails()) return nullptr;
  char* copy = __real_strndup(text, size);
  track(nullptr, copy);
  return copy;
}

extern "C" void __wrap_free(void* block) {
  if (block) {
    std::lock_guard<std::mutex> lock(liveMutex);
    live.erase(block);
  }
  __real_free(block);
}

namespace {

void freeList(char** list, int count) {
  for (int i = 0; list && i < count; ++i) std::free(list[i]);
  std::free(list);
}

TEST(FakeJniDeviceListAllocation, EveryAllocationFailedInTurn) {
  tw_test::VirtualDevices devices({tw_test::sampleDevice(), tw_test::secondDevice()});
  char** list = nullptr;
  int count = 0;
  int allocationsMade = 0;
  {
    Armed counting(0);
    ASSERT_EQ(tw_idevice_get_device_list(&list, &count), IDEVICE_E_SUCCESS);
    allocationsMade = allocations;
  }
  ASSERT_EQ(count, 2);
  freeList(list, count);
  EXPECT_EQ(liveBlocks(), 0u);
  // Two devices: the array grows and a UDID is copied per device, then the terminator's slot.
  EXPECT_EQ(allocationsMade, 5);

  for (int k = 1; k <= allocationsMade; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocationsMade));
    list = reinterpret_cast<char**>(0x1);
    count = -1;
    {
      Armed failing(k);
      EXPECT_EQ(tw_idevice_get_device_list(&list, &count), IDEVICE_E_UNKNOWN_ERROR);
    }
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(liveBlocks(), 0u) << "blocks of the failed call were not freed";
    EXPECT_TRUE(devices.allClosed());
  }
}

TEST(FakeJniDeviceListAllocation, NoDeviceAllocatesOnlyTheTerminator) {
  tw_test::VirtualDevices devices({});
  char** list = nullptr;
  int count = -1;
  {
    Armed failing(1);
    EXPECT_EQ(tw_idevice_get_device_list(&list, &count), IDEVICE_E_UNKNOWN_ERROR);
  }
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(liveBlocks(), 0u);
}

}  // namespace
