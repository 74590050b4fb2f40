# vresk_warnings(target): the project's warning set, errors in CI.
function(vresk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  if(VRESK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# vresk_strict_float(target): the geometry is specified operation by operation in
# double precision; no fused multiply-add and no reassociation may change a bit.
function(vresk_strict_float target)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
endfunction()
