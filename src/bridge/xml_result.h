// The XML results of the natives that hand Java a property list as text.
//
//   PlistPtr node(raw);
//   return xmlJavaString(env, node.get());  // null, with a console line or an exception pending
#pragma once

#include <jni.h>
#include <plist/plist.h>

namespace tw {

// The node as XML property list text in a new Java string (newJavaString: text outside the Basic
// Multilingual Plane reaches Java as its surrogate pairs). Null when the node cannot be
// converted (a console line says so) or the string cannot be allocated.
jstring xmlJavaString(JNIEnv* env, plist_t node);

}  // namespace tw
