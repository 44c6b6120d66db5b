Attribute VB_Name = "KorvaneExample"
' A short session with a gateway through Korvane.bas: add both modules to a project and
' start it with Sub Main.
Option Explicit

Sub Main()
    Dim Handle As Long, Code As Long, Reply As Long
    Dim Text() As Byte, Data(12) As Byte, Temperature(1) As Byte, Pointer(0) As Byte
    Dim Inputs As Long, Outputs As Long, Record(KORVANE_DEVICE_INFO_SIZE - 1) As Byte

    Debug.Print KorvaneVersion()
    Code = I2COpenDeviceEx(Handle, 400, 0, "192.168.0.50", 2000)
    If Code <> KORVANE_OK Then
        Debug.Print "open: "; KorvaneErrorText(Code)
        Exit Sub
    End If

    On Error GoTo Failed
    ' 13 bytes to the EEPROM at 7-bit &H50 (chip select 0, default mode), then back.
    Text = StrConv("Hello, EEPROM", vbFromUnicode)
    KorvaneCheck I2CWriteEEPromPollAck(Handle, 0, &H100, Text(0), 13, 0, 50)
    KorvaneCheck I2CReadEEProm(Handle, 0, &H100, Data(0), 13, 0)
    Debug.Print StrConv(Data, vbUnicode)

    ' Temperature sensor at 7-bit &H48: register pointer 0, then two bytes.
    Pointer(0) = 0
    KorvaneCheck I2CWrite(Handle, &H90, Pointer(0), 1, Reply)
    KorvaneCheck I2CRead(Handle, &H90, Temperature(0), 2)
    Debug.Print Hex$(Temperature(0)); " "; Hex$(Temperature(1))

    KorvaneCheck I2CWriteDigital(Handle, &HFF)
    KorvaneCheck I2CReadDigital(Handle, Inputs, Outputs)
    Debug.Print Hex$(Inputs), Hex$(Outputs)

    KorvaneCheck DeviceInfo(Handle, Record(0))
    Debug.Print "device kind"; Record(18)
    Debug.Print KorvaneStatus(Handle)

    ' Nothing answers at 7-bit &H10: the code and its text.
    Code = I2CRead(Handle, &H20, Temperature(0), 1)
    Debug.Print "&H" & Hex$(Code); ": "; KorvaneErrorText(Code)

Done:
    I2CCloseDevice Handle
    Exit Sub
Failed:
    Debug.Print Err.Description
    Resume Done
End Sub
