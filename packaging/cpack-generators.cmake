# Read by cpack once for each package format it makes, with CPACK_GENERATOR
# naming that one: what is installed into the package, and how rpmbuild is
# to make an RPM that the same sources make again byte for byte.

list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 linend_build_dir)
if(CPACK_GENERATOR STREQUAL "DEB")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${linend_build_dir}" linend debian /)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${linend_build_dir}" linend rpm /)
  # The packager is the Debian package's maintainer, CPACK_PACKAGE_CONTACT:
  # a placeholder until the project has an address of its own. The build
  # host is a fixed name, and the build time and the latest date of any
  # file are SOURCE_DATE_EPOCH. No build-id links: there is no debug
  # package for them to lead to.
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none")
endif()
