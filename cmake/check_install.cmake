# Installs the build into a fresh prefix and checks that every program and
# file the operator's pages use is there: run by the test
# Install.PutsWhatThePagesUse as
#   cmake -DBUILD=<build dir> -DPREFIX=<empty dir> -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ended with ${rc}")
endif()
set(missing)
foreach(f sbin/dok sbin/dokadmin bin/dokq lib/dok/stand-in/libzur.so
          share/doc/dok/README.md share/doc/dok/docs/dok.md share/doc/dok/docs/dokq.md
          share/doc/dok/docs/dokadmin.md share/doc/dok/docs/live-config.md share/doc/dok/docs/provisioning.md
          share/doc/dok/docs/removing-hosts.md share/doc/dok/docs/dynamic-hosts.md share/doc/dok/docs/senders.md
          share/doc/dok/docs/performance.md share/doc/dok/docs/modules.md
          share/dok/examples/three-hosts/qal.conf share/dok/examples/live-config/qal.conf
          share/dok/examples/provisioning/vy_conf.example.xml)
  if(NOT EXISTS "${PREFIX}/${f}")
    list(APPEND missing ${f})
  endif()
endforeach()
# Every page a page names ("docs/X.md", from the README's directory as in
# the source tree) is installed where that name leads.
file(GLOB pages "${PREFIX}/share/doc/dok/README.md" "${PREFIX}/share/doc/dok/docs/*.md")
foreach(page ${pages})
  file(READ "${page}" text)
  string(REGEX MATCHALL "docs/[a-z0-9-]+\\.md" named "${text}")
  foreach(n ${named})
    if(NOT EXISTS "${PREFIX}/share/doc/dok/${n}")
      get_filename_component(from "${page}" NAME)
      list(APPEND missing "${n} (named in ${from})")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
list(REMOVE_DUPLICATES missing)
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()
