// One dump of callgrind (its file format: positions, compressed names, cost and call lines), read
// for the instruction figure.
//
// Ours runs through the fake JNIEnv, whose ledger and checks cost far more than a VM's JNI
// functions and are no part of the library; they are left out by subtracting, from each dump's
// total, the inclusive cost of every call that enters a function of the fake JNIEnv's sources
// from a function outside them. That takes out the JNI functions the native calls, and the
// frame bookkeeping of FakeJvm::invoke, with all that they call; it keeps the native, the device
// stack and the allocator, which are the same code as under the VM. What stays of the harness is
// a few dozen instructions of inlined argument passing, about what the floor's call costs the
// harness too. (A callback body that calls the fake JNIEnv again would be subtracted twice:
// bodies in benchmarks should not.)
//
// The library's own code is the self cost (not what they call) of the functions compiled from
// src/, inlined code included: what the library adds on top of the calls it makes.
//
//   CallgrindDump dump = readCallgrindDump(path, "/src/of/the/library/");
//   double ours = dump.total - dump.fakeJni;
#pragma once

#include <string>

namespace tw_bench {

struct CallgrindDump {
  std::string trigger;  // what the client request named: "ours", "floor", "floor-1", "floor-2"
  double total = 0;     // instructions in the dump
  double fakeJni = 0;   // of them, in calls that enter the fake JNIEnv's sources from outside
  double library = 0;   // of them, the self cost of functions whose source file starts with
                        // librarySources
};

// Throws std::runtime_error when the file cannot be read.
CallgrindDump readCallgrindDump(const std::string& path, const std::string& librarySources);

}  // namespace tw_bench
