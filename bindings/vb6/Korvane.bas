Attribute VB_Name = "Korvane"
' Declarations of the Korvane I2C library for Visual Basic 6: KorvaneI2CVB6.dll, the
' 32-bit build whose functions clean their own arguments off the stack and are exported
' under decorated names ("_" name "@" argument bytes).
'
' Rules of the calls:
' - Every function returns a result code, 0 for success (KorvaneErrorText gives its text),
'   except DLLInfo, DeviceStatus and I2CErrorMessage, which return the characters they
'   wrote including the terminating NUL.
' - A buffer is an array of bytes passed by its first element (Data(0)); it must hold at
'   least the length given with it. Never pass the first element of an empty array.
' - A text the library fills is a String sized before the call (String$(n, vbNullChar))
'   and passed ByVal with its size; the text ends before the first NUL.
' - Handle, ReplyValue, ResultCount, FirstValue and SecondValue are Long variables the
'   library writes (ByRef).
' - Slave addresses are in 8-bit form: &HA0 for the 7-bit address &H50.
' - Any thread may call any function; a handle must not be closed while another call on it
'   is still running.
Option Explicit

Public Const KORVANE_OK As Long = &H0
Public Const KORVANE_CONNECTION_REFUSED As Long = &H1
Public Const KORVANE_EEPROM_FAILED As Long = &H2
Public Const KORVANE_COMMAND_FAILED As Long = &HFF&
Public Const KORVANE_SOCKET_ERROR As Long = &H20000
Public Const KORVANE_NOT_CONNECTED As Long = &H30000
Public Const KORVANE_TIMEOUT As Long = &H40000
Public Const KORVANE_NOT_ALLOWED_NOW As Long = &H50000
Public Const KORVANE_NOT_INITIALIZED As Long = &H60000
Public Const KORVANE_BAD_CHECKSUM As Long = &HA0000
Public Const KORVANE_NOT_CONFIRMED As Long = &HB0000
Public Const KORVANE_BAD_CONFIRMATION As Long = &HC0000
Public Const KORVANE_INVALID_HANDLE As Long = &H900000
Public Const KORVANE_INVALID_DEVICE_TYPE As Long = &H910000
Public Const KORVANE_INVALID_PARAMETER As Long = &H920000
Public Const KORVANE_I2C_NACK As Long = &H120&
Public Const KORVANE_I2C_BUS_TIMEOUT As Long = &H121&
Public Const KORVANE_I2C_POLL_TIMEOUT As Long = &H125&

' Size of the record DeviceInfo fills.
Public Const KORVANE_DEVICE_INFO_SIZE As Long = 20

' Error number that KorvaneCheck raises; Err.Description holds the library's text.
Public Const KORVANE_ERROR As Long = vbObjectError + &H1200&

' Copies the library's version text into Buffer; returns the characters written with the NUL.
Public Declare Function DLLInfo Lib "KorvaneI2CVB6.dll" Alias "_DLLInfo@8" _
    (ByVal Buffer As String, ByVal Length As Long) As Long

' Fills the 20-byte device information record; byte 18 is the device kind (1).
Public Declare Function DeviceInfo Lib "KorvaneI2CVB6.dll" Alias "_DeviceInfo@8" _
    (ByVal Handle As Long, Record As Byte) As Long

' Fetches the gateway's status text; returns its length + 1 (1 when the request failed).
Public Declare Function DeviceStatus Lib "KorvaneI2CVB6.dll" Alias "_DeviceStatus@12" _
    (ByVal Handle As Long, ByVal Buffer As String, ByVal Size As Long) As Long

' Opens a device on port 5000 of Host; BitRate in bits/s (100 and 400 mean kHz).
Public Declare Function I2COpenDevice Lib "KorvaneI2CVB6.dll" Alias "_I2COpenDevice@16" _
    (Handle As Long, ByVal BitRate As Long, ByVal Host As String, ByVal TimeoutMs As Long) As Long

' As I2COpenDevice, on port 5000 + 100 * PortIndex (0 to 99).
Public Declare Function I2COpenDeviceEx Lib "KorvaneI2CVB6.dll" Alias "_I2COpenDeviceEx@20" _
    (Handle As Long, ByVal BitRate As Long, ByVal PortIndex As Long, ByVal Host As String, _
     ByVal TimeoutMs As Long) As Long

' Disconnects from the gateway and releases the handle.
Public Declare Function I2CCloseDevice Lib "KorvaneI2CVB6.dll" Alias "_I2CCloseDevice@4" _
    (ByVal Handle As Long) As Long

' Writes Length bytes from Buffer to the slave; ReplyValue receives the gateway's reply value.
Public Declare Function I2CWrite Lib "KorvaneI2CVB6.dll" Alias "_I2CWrite@20" _
    (ByVal Handle As Long, ByVal SlaveAddress As Long, Buffer As Byte, ByVal Length As Long, _
     ReplyValue As Long) As Long

' Reads Length bytes from the slave into Buffer.
Public Declare Function I2CRead Lib "KorvaneI2CVB6.dll" Alias "_I2CRead@16" _
    (ByVal Handle As Long, ByVal SlaveAddress As Long, Buffer As Byte, ByVal Length As Long) As Long

' Reads Length bytes of a serial EEPROM from Offset. ChipSelect is the state of its address
' pins; Mode bits 0-7 give the offset bits in the address bytes (0 means 15 bits in two
' bytes), bits 8-10 how chip select and high offset bits enter the device address.
Public Declare Function I2CReadEEProm Lib "KorvaneI2CVB6.dll" Alias "_I2CReadEEProm@24" _
    (ByVal Handle As Long, ByVal ChipSelect As Long, ByVal Offset As Long, Buffer As Byte, _
     ByVal Length As Long, ByVal Mode As Long) As Long

' Writes Length bytes to a serial EEPROM at Offset; arguments as I2CReadEEProm.
Public Declare Function I2CWriteEEProm Lib "KorvaneI2CVB6.dll" Alias "_I2CWriteEEProm@24" _
    (ByVal Handle As Long, ByVal ChipSelect As Long, ByVal Offset As Long, Buffer As Byte, _
     ByVal Length As Long, ByVal Mode As Long) As Long

' As I2CWriteEEProm; the gateway then polls for the acknowledge up to PollLimit.
Public Declare Function I2CWriteEEPromPollAck Lib "KorvaneI2CVB6.dll" Alias "_I2CWriteEEPromPollAck@28" _
    (ByVal Handle As Long, ByVal ChipSelect As Long, ByVal Offset As Long, Buffer As Byte, _
     ByVal Length As Long, ByVal Mode As Long, ByVal PollLimit As Long) As Long

' Resets the gateway's I2C bus.
Public Declare Function I2CReset Lib "KorvaneI2CVB6.dll" Alias "_I2CReset@4" _
    (ByVal Handle As Long) As Long

' Reads the gateway's digital lines as two 32-bit values.
Public Declare Function I2CReadDigital Lib "KorvaneI2CVB6.dll" Alias "_I2CReadDigital@12" _
    (ByVal Handle As Long, FirstValue As Long, SecondValue As Long) As Long

' Sets the gateway's digital lines to Value.
Public Declare Function I2CWriteDigital Lib "KorvaneI2CVB6.dll" Alias "_I2CWriteDigital@8" _
    (ByVal Handle As Long, ByVal Value As Long) As Long

' Runs a command sequence; at most ResultSize result bytes go to Result, their number to
' ResultCount and the gateway's reply value to ReplyValue.
Public Declare Function I2CSequence Lib "KorvaneI2CVB6.dll" Alias "_I2CSequence@28" _
    (ByVal Handle As Long, Sequence As Byte, ByVal SequenceLength As Long, Result As Byte, _
     ByVal ResultSize As Long, ResultCount As Long, ReplyValue As Long) As Long

' Raw bus control: a start condition.
Public Declare Function I2CRAWStart Lib "KorvaneI2CVB6.dll" Alias "_I2CRAWStart@4" _
    (ByVal Handle As Long) As Long

' Raw bus control: sends the low bytes of FirstValue and SecondValue.
Public Declare Function I2CRAWSend Lib "KorvaneI2CVB6.dll" Alias "_I2CRAWSend@12" _
    (ByVal Handle As Long, ByVal FirstValue As Long, ByVal SecondValue As Long) As Long

' Raw bus control: fetches one byte into ByteOut.
Public Declare Function I2CRAWGet Lib "KorvaneI2CVB6.dll" Alias "_I2CRAWGet@12" _
    (ByVal Handle As Long, ByVal Value As Long, ByteOut As Byte) As Long

' Raw bus control: a stop condition.
Public Declare Function I2CRAWStop Lib "KorvaneI2CVB6.dll" Alias "_I2CRAWStop@4" _
    (ByVal Handle As Long) As Long

' Copies the English text of a result code into Buffer; returns the characters written
' with the NUL.
Public Declare Function I2CErrorMessage Lib "KorvaneI2CVB6.dll" Alias "_I2CErrorMessage@12" _
    (ByVal Code As Long, ByVal Buffer As String, ByVal Length As Long) As Long

' The text up to the NUL that the library wrote (Written counts the NUL).
Private Function TextBefore(ByRef Buffer As String, ByVal Written As Long) As String
    If Written > 1 Then TextBefore = Left$(Buffer, Written - 1) Else TextBefore = ""
End Function

' The library's English text for a result code.
Public Function KorvaneErrorText(ByVal Code As Long) As String
    Dim Buffer As String
    Buffer = String$(256, vbNullChar)
    KorvaneErrorText = TextBefore(Buffer, I2CErrorMessage(Code, Buffer, Len(Buffer)))
End Function

' The library's version text.
Public Function KorvaneVersion() As String
    Dim Buffer As String
    Buffer = String$(64, vbNullChar)
    KorvaneVersion = TextBefore(Buffer, DLLInfo(Buffer, Len(Buffer)))
End Function

' The gateway's status text; empty when the request failed.
Public Function KorvaneStatus(ByVal Handle As Long) As String
    Dim Buffer As String
    Buffer = String$(256, vbNullChar)
    KorvaneStatus = TextBefore(Buffer, DeviceStatus(Handle, Buffer, Len(Buffer)))
End Function

' Raises KORVANE_ERROR for a nonzero result code, with the code in hex and the library's
' text as the description.
Public Sub KorvaneCheck(ByVal Code As Long)
    If Code <> KORVANE_OK Then
        Err.Raise KORVANE_ERROR, "Korvane", "&H" & Hex$(Code) & ": " & KorvaneErrorText(Code)
    End If
End Sub
