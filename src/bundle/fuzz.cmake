# Fuzz targets of the dropped-keys report and the Dockerfile FROM scanner; normal
# builds replay their seeds as CTest cases.
zv_add_fuzzer(dropped_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dropped_fuzz.cpp LIBS zv_bundle
              CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/dropped)
zv_add_fuzzer(baseimages_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/baseimages_fuzz.cpp LIBS zv_bundle
              CORPUS ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/baseimages)
