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
          share/doc/dok/README.md share/doc/dok/dok.md share/doc/dok/dokq.md share/doc/dok/dokadmin.md
          share/doc/dok/live-config.md share/doc/dok/provisioning.md share/doc/dok/removing-hosts.md
          share/doc/dok/dynamic-hosts.md share/doc/dok/senders.md share/doc/dok/performance.md
          share/doc/dok/modules.md
          share/dok/examples/three-hosts/qal.conf share/dok/examples/live-config/qal.conf
          share/dok/examples/provisioning/vy_conf.example.xml)
  if(NOT EXISTS "${PREFIX}/${f}")
    list(APPEND missing ${f})
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()
