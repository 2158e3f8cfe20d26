// The precompiled header of the modules is made with this empty file.
