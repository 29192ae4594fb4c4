# Compiled-in public keys for signed patch lists.
#
# patcher_add_list_key(TARGET PEM_FILE) makes a small static library that
# defines patchListPublicKey() with the key in PEM_FILE, after checking with
# the openssl command line tool that the file holds an Ed25519 public key.
# An executable chooses its key by linking one such target, or `nolistkey`
# (verify/) for a build that takes unsigned lists.

function(patcher_check_list_key pem_file)
  find_program(PATCHER_OPENSSL_PROGRAM openssl)
  if(NOT PATCHER_OPENSSL_PROGRAM)
    message(FATAL_ERROR "PATCH_LIST_PUBLIC_KEY needs the openssl command line tool to check the key")
  endif()
  if(NOT EXISTS "${pem_file}" OR IS_DIRECTORY "${pem_file}")
    message(FATAL_ERROR "PATCH_LIST_PUBLIC_KEY: '${pem_file}' is not a file")
  endif()
  # -pubin refuses a private key: only the public half may be compiled in.
  execute_process(
    COMMAND ${PATCHER_OPENSSL_PROGRAM} pkey -pubin -in "${pem_file}" -noout -text_pub
    RESULT_VARIABLE status OUTPUT_VARIABLE description ERROR_VARIABLE problem)
  if(NOT status EQUAL 0 OR NOT description MATCHES "^ED25519 Public-Key")
    string(STRIP "${problem}" problem)
    if(problem STREQUAL "")
      string(REGEX MATCH "^[^\n]*" problem "${description}")
      set(problem "it holds a ${problem}")
    endif()
    message(FATAL_ERROR
      "PATCH_LIST_PUBLIC_KEY: '${pem_file}' is not an Ed25519 public key in PEM form. "
      "Make a key pair with 'corvan2-patchkit keygen PRIVATE.pem PUBLIC.pem' and give "
      "PUBLIC.pem here. (openssl: ${problem})")
  endif()
endfunction()

function(patcher_add_list_key target pem_file)
  get_filename_component(pem_file "${pem_file}" ABSOLUTE)
  patcher_check_list_key("${pem_file}")
  # The canonical PEM, so nothing but the key reaches the source.
  execute_process(
    COMMAND ${PATCHER_OPENSSL_PROGRAM} pkey -pubin -in "${pem_file}" -outform PEM
    RESULT_VARIABLE status OUTPUT_VARIABLE PATCHER_KEY_PEM)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "PATCH_LIST_PUBLIC_KEY: openssl could not read '${pem_file}'")
  endif()
  set(PATCHER_KEY_SOURCE "${pem_file}")
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/patchlistkey.cpp.in" "${generated}" @ONLY)
  # A new key in the same file reconfigures.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pem_file}")
  add_library(${target} OBJECT "${generated}")
  set_target_properties(${target} PROPERTIES AUTOMOC OFF)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
endfunction()
