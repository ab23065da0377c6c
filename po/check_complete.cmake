# Fails unless PO translates every text of POT (msgcmp leaves out untranslated and fuzzy ones).
execute_process(COMMAND ${MSGCMP} ${PO} ${POT} RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PO} lacks translations:\n${errors}")
endif()
