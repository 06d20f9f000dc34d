target_link_libraries(${target} PRIVATE embedded_assets_fixture)
add_dependencies(${target} embed_page_assets)
