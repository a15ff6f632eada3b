# Makes the test release signing key in OUT (once per build tree) and the
# installer key source that injects its public half, as a release build
# for an operator who signs their own releases would.
if(NOT EXISTS ${OUT}/release.sec)
  file(MAKE_DIRECTORY ${OUT})
  execute_process(COMMAND signify-openbsd -G -n -c "torvex test release key"
                          -p ${OUT}/release.pub -s ${OUT}/release.sec
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "signify-openbsd -G failed")
  endif()
endif()
execute_process(COMMAND base64 -w0 ${OUT}/release.pub OUTPUT_VARIABLE TORVEX_INJECTED_PUBKEY_B64
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "base64 failed")
endif()
file(READ ${KEY_FILE} TORVEX_EMBEDDED_PUBKEY)
configure_file(${TEMPLATE} ${OUT}/release_key.cpp @ONLY)
