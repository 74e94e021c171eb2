# Read by cpack when it packages (CPACK_PROJECT_CONFIG_FILE): the package takes the version the
# build stamped into the binary, so the two always agree. Debian versions start with a digit and
# carry no "-" before the revision: "v1.2.3-4-gabc" becomes "1.2.3+4+gabc", a describe that is
# only a commit ("1707f40-dirty") becomes "0~git1707f40+dirty", so that any tagged version sorts
# after it.
if(EXISTS "${CPACK_MD_VERSION_FILE}")
  file(READ "${CPACK_MD_VERSION_FILE}" md_version)
  string(STRIP "${md_version}" md_version)
else()
  set(md_version "unknown")
endif()
string(REGEX REPLACE "^v([0-9])" "\\1" md_version "${md_version}")
string(REPLACE "-" "+" md_version "${md_version}")
string(REGEX REPLACE "[^A-Za-z0-9.+~]" "" md_version "${md_version}")
if(md_version MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]+(\\+dirty)?$")
  set(md_version "0~git${md_version}")  # a commit without a tag
elseif(NOT md_version MATCHES "^[0-9]")
  set(md_version "0~${md_version}")
endif()
set(CPACK_PACKAGE_VERSION "${md_version}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${md_version}")
