'''The desktop's notification service as dunst runs it (a python-dbusmock template): the
notification_daemon template's service, except that ActionInvoked and NotificationClosed go only to
the connection that called Notify for that notification, never to everyone.

Besides the template's methods, on org.freedesktop.DBus.Mock:
  EmitToCaller(member, id, argument)  sends ActionInvoked (argument: the action) or
                                      NotificationClosed (argument: the reason as text) for
                                      notification `id` to its caller; nothing for an id that no
                                      one showed
'''

import dbus

from dbusmock import MOCK_IFACE
from dbusmock.templates import notification_daemon

BUS_NAME = notification_daemon.BUS_NAME
MAIN_OBJ = notification_daemon.MAIN_OBJ
MAIN_IFACE = notification_daemon.MAIN_IFACE
SYSTEM_BUS = notification_daemon.SYSTEM_BUS


def load(mock, parameters):
    caps = parameters['capabilities'].split() if 'capabilities' in parameters else notification_daemon.default_caps
    mock.next_id = 1
    mock.callers = {}
    mock.AddMethods(MAIN_IFACE, [
        ('GetCapabilities', '', 'as', f'ret = {repr(caps)}'),
        ('GetServerInformation', '', 'ssss', 'ret = ("mock-notify", "test vendor", "1.0", "1.1")'),
    ])


def _send(mock, member, signature, arguments, destination):
    signal = dbus.lowlevel.SignalMessage(MAIN_OBJ, MAIN_IFACE, member)
    signal.append(*arguments, signature=signature)
    signal.set_destination(destination)
    for location in mock.locations:
        location[0].send_message(signal)


@dbus.service.method(MAIN_IFACE, in_signature='susssasa{sv}i', out_signature='u', sender_keyword='sender')
def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout, sender=None):
    if replaces_id:
        nid = replaces_id
    else:
        nid = self.next_id
        self.next_id += 1
    self.callers[int(nid)] = sender
    return dbus.UInt32(nid)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def CloseNotification(self, nid):
    caller = self.callers.pop(int(nid), None)
    if caller:
        _send(self, 'NotificationClosed', 'uu', [dbus.UInt32(nid), dbus.UInt32(3)], caller)


@dbus.service.method(MOCK_IFACE, in_signature='sus', out_signature='')
def EmitToCaller(self, member, nid, argument):
    caller = self.callers.get(int(nid))
    if not caller:
        return
    if member == 'ActionInvoked':
        _send(self, member, 'us', [dbus.UInt32(nid), argument], caller)
    else:
        self.callers.pop(int(nid), None)
        _send(self, member, 'uu', [dbus.UInt32(nid), dbus.UInt32(int(argument))], caller)
