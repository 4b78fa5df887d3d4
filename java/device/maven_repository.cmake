# Completes a Maven repository layout of one artifact version, as a remote repository has it:
# the artifact's maven-metadata.xml, and a .sha1 and a .sha256 beside every file. The resolver
# checks SHA-1 (before MD5, which it then never asks for) and warns on a missing checksum; SHA-256
# is for people and tools that verify the download themselves.
#
#   cmake -DREPOSITORY=<root> -DGROUP=org.tarnwick -DARTIFACT=tarnwick-device -DVERSION=1.0.0
#         -P maven_repository.cmake
#
# lastUpdated is the build's time, or SOURCE_DATE_EPOCH's when it is set (string(TIMESTAMP)
# reads it), so that a reproducible build writes the same metadata.
foreach(setting REPOSITORY GROUP ARTIFACT VERSION)
  if(NOT DEFINED ${setting})
    message(FATAL_ERROR "maven_repository.cmake: ${setting} is not set")
  endif()
endforeach()

string(REPLACE "." "/" group_path "${GROUP}")
set(artifact_dir "${REPOSITORY}/${group_path}/${ARTIFACT}")
set(version_dir "${artifact_dir}/${VERSION}")
string(TIMESTAMP last_updated "%Y%m%d%H%M%S" UTC)

file(WRITE "${artifact_dir}/maven-metadata.xml"
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<metadata>
  <groupId>${GROUP}</groupId>
  <artifactId>${ARTIFACT}</artifactId>
  <versioning>
    <latest>${VERSION}</latest>
    <release>${VERSION}</release>
    <versions>
      <version>${VERSION}</version>
    </versions>
    <lastUpdated>${last_updated}</lastUpdated>
  </versioning>
</metadata>
")

# Maven's checksum files hold the bare lowercase digest, no file name.
function(write_checksums file)
  foreach(algorithm SHA1 SHA256)
    file(${algorithm} "${file}" digest)
    string(TOLOWER "${algorithm}" extension)
    file(WRITE "${file}.${extension}" "${digest}")
  endforeach()
endfunction()

# Old checksums of files no longer built would pass for the artifact's own.
file(GLOB stale "${version_dir}/*.sha1" "${version_dir}/*.sha256" "${version_dir}/*.md5")
if(stale)
  file(REMOVE ${stale})
endif()
file(GLOB artifact_files "${version_dir}/*")
foreach(file IN LISTS artifact_files)
  write_checksums("${file}")
endforeach()
write_checksums("${artifact_dir}/maven-metadata.xml")
