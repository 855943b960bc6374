# Checks that everything that runs on host threads (the host, the simulator, the command-line host, the user-mode
# drivers) blocks and locks only through the machine's scheduler (machine/scheduler.h): no std::mutex, condition
# variable, operating-system sleep or yield outside the scheduler's own files, since a host thread blocked on one of
# them stalls the serialised schedule.
# cmake -DSOURCE_DIR=<repository> -P this.
cmake_minimum_required(VERSION 3.25)
set(allowed
    platform/machine/src/scheduler.cpp      # the dispatcher lock and the threads' condition variables
    platform/machine/src/internal.h
    platform/machine/src/objects.cpp        # the dispatcher lock
    platform/machine/src/security.cpp
    platform/machine/src/explore.cpp        # waits outside any machine
    platform/machine/include/machine/scheduler.h
    sim/download/download_server.cpp        # a real HTTP server on threads of its own, outside the machine
    sim/download/download_server.h)
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/platform/*.cpp ${SOURCE_DIR}/platform/*.h
     ${SOURCE_DIR}/sim/*.cpp ${SOURCE_DIR}/sim/*.h ${SOURCE_DIR}/tools/*.cpp ${SOURCE_DIR}/tools/*.h
     ${SOURCE_DIR}/ble/*.cpp ${SOURCE_DIR}/ble/*.h ${SOURCE_DIR}/installer/*.cpp ${SOURCE_DIR}/installer/*.h)
set(found "")
foreach(source IN LISTS sources)
    if(source IN_LIST allowed)
        continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${source} lines
         REGEX "std::(mutex|recursive_mutex|shared_mutex|condition_variable|this_thread::(yield|sleep_for|sleep_until))")
    foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        string(APPEND found "\n  ${source}: ${line}")
    endforeach()
endforeach()
if(found)
    message(FATAL_ERROR "code on host threads that locks or waits outside the scheduler (the host takes "
                        "machine::HostMutex, a host wait or machine::YieldThread; a driver the Windows locks and "
                        "waits):${found}")
endif()
message(STATUS "everything on host threads locks and waits through the scheduler")
