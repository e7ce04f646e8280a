# A shortcut's icon drawn from a 4096×4096 picture in a light-grey frame against decoding that
# picture's PNG alone.
tl_bench(shortcut_icon_bench SOURCES shortcut_icon_bench.cpp DEPS tl_app_shortcut_icon)
