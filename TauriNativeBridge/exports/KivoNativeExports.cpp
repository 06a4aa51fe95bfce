// The C functions themselves live in kivo_bridge (NativeBridgeC.cpp), linked whole into this
// library; the version script beside this file decides what leaves it.
