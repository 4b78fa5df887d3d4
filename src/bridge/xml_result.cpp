#include "bridge/xml_result.h"

#include <cstdio>

#include "bridge/console.h"
#include "bridge/handles.h"
#include "bridge/java_text.h"

namespace tw {

jstring xmlJavaString(JNIEnv* env, plist_t node) {
  char* rawXml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &rawXml, &length);
  MallocPtr<char> xml(rawXml);
  if (!xml) {
    consolePrintf("ERROR: Could not convert the device's answer to an XML property list\n");
    return nullptr;
  }
  return newJavaString(env, xml.get());
}

}  // namespace tw
